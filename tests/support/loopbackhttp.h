// A client of an HTTP server on 127.0.0.1, for tests that speak to one as a
// client would: raw requests, one a connection, read until the server
// closes the connection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

struct HttpReply
{
    int status = 0; // 0 when the server did not answer
    std::string body;
};

// A connection to the port on 127.0.0.1 whose reads give up after
// `seconds`; -1 when it cannot be made.
inline int ConnectLoopback(int port, int seconds = 10)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    timeval timeout{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// What the server sends until it closes the connection, as status and body.
inline HttpReply ReceiveReply(int s)
{
    HttpReply reply;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    std::sscanf(text.c_str(), "HTTP/%*s %d", &reply.status);
    const auto bodyStart = text.find("\r\n\r\n");
    if (bodyStart != std::string::npos)
        reply.body = text.substr(bodyStart + 4);
    return reply;
}

// One request on a new connection.
inline HttpReply ExchangeLoopback(int port, const std::string& request, int seconds = 10)
{
    const int s = ConnectLoopback(port, seconds);
    if (s < 0)
        return {};
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    HttpReply reply = ReceiveReply(s);
    close(s);
    return reply;
}

// A POST of a JSON body to `path` with the extra header lines given (each
// ending in "\r\n").
inline std::string JsonPost(const std::string& path, const std::string& body, const std::string& headers)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace testsupport
