// A tiny HTTP server for tests of code that fetches over the network: no
// test reaches beyond this machine.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace guitest {

// A local HTTP server on 127.0.0.1 (a free port) that answers every
// connection with one fixed response, counting the requests.
class HttpServer
{
public:
    // Once this returns, the socket listens and the port is known, so a client may connect at once
    // and waits in the queue until the thread accepts it.
    explicit HttpServer(std::string body, int status = 200) : m_body(std::move(body)), m_status(status)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the system picks a free port; getsockname then reads the
        // chosen one back.
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        listen(m_socket, 4);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HttpServer()
    {
        // On Linux shutdown wakes a blocked accept, which close alone would not do; the join then
        // waits until Serve, which uses this object's members, has returned.
        m_stop = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }
    int GetPort() const { return m_port; }
    int GetRequests() const { return m_requests; }
    const std::string& GetLastRequest() const { return m_request; }

private:
    void Serve()
    {
        while (!m_stop) {
            const int client = accept(m_socket, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[1024];
            // The whole text is searched after each read, so a blank line split over two reads is
            // still found. A request body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            m_request = request;
            // Raised after the request is stored and before the reply is sent, so a client that
            // has its reply is already counted.
            ++m_requests;
            const std::string response = "HTTP/1.0 " + std::to_string(m_status) +
                                         " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                                         std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
            // With MSG_NOSIGNAL a client that has gone causes an error here, not a SIGPIPE that
            // would end the test process.
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    std::string m_body;
    int m_status;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::string m_request;
    std::thread m_thread;
};

} // namespace guitest
