// A CaseFolder client played by a test: sockets the test holds (a listener,
// the control connection that announces it, the connection the service makes
// back), shared by the CaseFolder test programs.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/casefolder.hpp"
#include "testkit/gtest.hpp"

namespace casefolder_client {

using stage::Fd;

inline sockaddr_in local_address(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

inline std::string record_of(const sockaddr_in& addr) {
    return std::string(reinterpret_cast<const char*>(&addr), sizeof addr);
}

// A control connection to CaseFolder leaving from `from`.
inline Fd control_from(const char* from) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in self = stage::endpoint(from, 0);
    sockaddr_in service = stage::endpoint("127.0.0.1", casefolder_port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&service), sizeof service) != 0)
        return Fd();
    return fd;
}

struct Client {
    Fd listener, control, data;
};

// Announces a listener at `address` (from the same address) and, unless told
// not to, takes the service's connection.
inline Client announce(const char* address = "127.0.0.1", bool take = true) {
    Client c;
    c.listener = stage::tcp_listen(address, 0);
    c.control = control_from(address);
    EXPECT_TRUE(c.listener.valid() && c.control.valid()) << std::strerror(errno);
    EXPECT_TRUE(stage::send_bytes(c.control.get(), record_of(local_address(c.listener.get()))));
    if (take) {
        c.data = stage::accept_within(c.listener.get());
        EXPECT_TRUE(c.data.valid()) << "CaseFolder did not connect back to " << address;
    }
    return c;
}

// Sends one chunk and takes as many bytes back.
inline std::string fold(const Client& c, const std::string& chunk) {
    EXPECT_TRUE(stage::send_bytes(c.data.get(), chunk));
    return stage::read_exact(c.data.get(), chunk.size()).value_or("<no answer>");
}

// CaseFolder started in a scene of its own, listening; afterwards it must
// still be there, and no sanitizer may have spoken.
class CaseFolderTest : public ::testing::Test {
   protected:
    void SetUp() override {
        folder = &scene.start("CaseFolder");
        ASSERT_TRUE(scene.until([] { return stage::tcp_listening(casefolder_port); }))
            << "CaseFolder does not listen on 8002: " << folder->err();
    }
    void TearDown() override {
        EXPECT_TRUE(folder->running()) << folder->err();
        EXPECT_EQ(folder->err().find("Sanitizer"), std::string::npos) << folder->err();
    }
    stage::Scene scene{"casefolder"};
    stage::Process* folder = nullptr;
};

}  // namespace casefolder_client
