// The loop refuses to run for a process that has not joined the service,
// and then calls none of the sink's callbacks.
#include <gtest/gtest.h>

#include "libvorn/VornProcess.h"

namespace {

class CCountingSink : public IVornProcessSink {
public:
    void OnProcessStart() override { ++calls; }
    long OnProcessRun(long, long, IVornProcess*) override { return ++calls; }
    void OnProcessStop() override { ++calls; }
    void OnServiceLost(long) override { ++calls; }
    int calls = 0;
};

TEST(LibvornLoop, WithoutAJoinTheLoopDoesNotRun) {
    CCountingSink sink;
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, VornProcessLoop(&sink, 5));
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, VornProcessLoop(nullptr, 5));
    EXPECT_EQ(0, sink.calls);
}

}  // namespace
