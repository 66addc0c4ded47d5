#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tervix::testing {

// While it lives, the calling thread is held to file modes even as root, so a folder made
// read-only with chmod really refuses its writes: the capabilities that let root write and
// search past a mode are taken out of the thread's effective set and put back afterwards.
// Capabilities belong to each thread, so the rest of the test process keeps them.
class ScopedFileModesObeyed {
public:
    ScopedFileModesObeyed() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            dropped[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~ScopedFileModesObeyed() {
        if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    ScopedFileModesObeyed(const ScopedFileModesObeyed&) = delete;
    ScopedFileModesObeyed& operator=(const ScopedFileModesObeyed&) = delete;

    // False when the capabilities could not be changed (a user without them obeys modes anyway).
    [[nodiscard]] bool dropped() const { return dropped_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

}  // namespace tervix::testing
