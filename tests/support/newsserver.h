// A local HTTPS news server for window tests (tests/support/localservers.py,
// run in the program's interpreter), and the certificate the suite trusts
// for it: the news check speaks HTTPS only.
#pragma once

#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace guitest {

// A news server on 127.0.0.1 answering /news.txt with `body`.
class NewsServer
{
public:
    explicit NewsServer(const std::string& body, int status = 200, bool tls = true)
    {
        Locked([&] {
            const pybind11::module_ servers = Servers();
            pybind11::dict routes;
            routes["/news.txt"] = servers.attr("body")(pybind11::bytes(body), status);
            m_server = tls ? servers.attr("Server")(routes, pybind11::make_tuple(s_certificate.first, s_certificate.second))
                           : servers.attr("Server")(routes);
        });
    }
    ~NewsServer()
    {
        Locked([&] {
            m_server.attr("close")();
            m_server = pybind11::object();
        });
    }
    int GetPort() const
    {
        int port = 0;
        Locked([&] { port = m_server.attr("port").cast<int>(); });
        return port;
    }
    int GetRequests() const
    {
        int count = 0;
        Locked([&] { count = int(pybind11::len(m_server.attr("requests"))); });
        return count;
    }
    // The headers of the last request.
    std::map<std::string, std::string> GetLastHeaders() const
    {
        std::map<std::string, std::string> headers;
        Locked([&] {
            const pybind11::list requests = m_server.attr("requests");
            if (pybind11::len(requests) == 0)
                return;
            const pybind11::dict last = requests[pybind11::len(requests) - 1].cast<pybind11::tuple>()[1];
            for (const auto& [name, value] : last)
                headers[pybind11::str(name)] = pybind11::str(value);
        });
        return headers;
    }

    // The path asked for last ("" before any request).
    std::string GetLastPath() const
    {
        std::string path;
        Locked([&] {
            const pybind11::list requests = m_server.attr("requests");
            if (pybind11::len(requests) != 0)
                path = pybind11::str(requests[pybind11::len(requests) - 1].cast<pybind11::tuple>()[0]);
        });
        return path;
    }

    // For a suite's set-up: the interpreter started with the data folder
    // (where the fetch lives), a certificate made in `folder` and trusted
    // through SSL_CERT_FILE (OpenSSL reads it when a connection's context
    // is made). Returns the certificate file.
    static std::string TrustIn(const std::string& folder)
    {
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
        UseDataFolder();
        std::filesystem::create_directories(folder);
        const std::string certificate = MakeCertificate(folder);
        setenv("SSL_CERT_FILE", certificate.c_str(), 1);
        return certificate;
    }

    static void UseDataFolder()
    {
        Locked([] { pybind11::module_::import("sys").attr("path").attr("append")(std::string(buildpaths::SourceDir()) + "/data"); });
    }

    // A certificate for 127.0.0.1 in `folder`, used by every server after.
    static std::string MakeCertificate(const std::string& folder)
    {
        Locked([&] {
            const pybind11::tuple made = Servers().attr("make_certificate")(folder);
            s_certificate = {made[0].cast<std::string>(), made[1].cast<std::string>()};
        });
        return s_certificate.first;
    }

private:
    static void Locked(const std::function<void()>& work)
    {
        const auto python = GetTestApp().GetAnalysisEnvironment()->GetPython();
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        pybind11::gil_scoped_acquire gil;
        work();
    }
    static pybind11::module_ Servers()
    {
        pybind11::module_::import("sys").attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/tests/support");
        return pybind11::module_::import("localservers");
    }

    pybind11::object m_server;
    static inline std::pair<std::string, std::string> s_certificate; // certificate and key files
};

} // namespace guitest
