#pragma once

#include "Platform/Json/Json.h"

namespace tervix {

// Where the capture queue hands the records it builds: the capture uploader, or a test.
class CaptureQueueSink {
public:
    virtual ~CaptureQueueSink() = default;
    // Each takes one record and returns at once.
    virtual void enqueue(platform::json::Value capture) = 0;
    virtual void enqueueFlow(platform::json::Value flow) = 0;
};

}  // namespace tervix
