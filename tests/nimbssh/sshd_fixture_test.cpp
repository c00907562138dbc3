// The sshd fixture itself: the stock daemon starts on 127.0.0.1, greets
// with its version line, and leaves no process and no folder behind.

#include <signal.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "SshdFixture.h"

TEST(SshdFixture, StartsGreetsAndLeavesNothingBehind) {
    if (!sshtest::CSshdFixture::Available()) {
        GTEST_SKIP() << "OpenSSH server not installed";
    }
    std::string root;
    pid_t pid = -1;
    {
        sshtest::CSshdFixture sshd;
        std::string error;
        ASSERT_TRUE(sshd.Start({}, error)) << error;
        root = sshd.Root();
        pid = sshd.Pid();
        int fd = sshtest::ConnectLoopback(sshd.Port());
        ASSERT_GE(fd, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string greeting;
        char c;
        while (greeting.size() < 255 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') {
            greeting.push_back(c);
        }
        EXPECT_EQ(greeting.rfind("SSH-2.0-OpenSSH", 0), 0u) << greeting;
        // The connection's own process stays until the fixture stops.
        ::close(fd);
    }
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_NE(::kill(-pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(root));
}
