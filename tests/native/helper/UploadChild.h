#pragma once

// Shared by the child programs that send one file: the upload run as the
// helper runs it, and what it did printed for the test that started them.
// Called once, on the child's main thread, which the upload runs on.

#include "Event/Dispatcher.h"
#include "OpsFileUpload.h"
#include "RecordingSink.h"

#include <boost/make_shared.hpp>

#include <future>
#include <iostream>
#include <memory>
#include <string>

namespace UploadChild {

// Sends the file at path to endpoint and prints "result R status S", then
// the events of the records logged meanwhile into sink, one per line. The
// exit code for the child: 0, or 3 when the upload could not start.
inline int sendAndPrint(const char* path, const Tellan::OpsFileUpload::Endpoint& endpoint,
                        TestSupport::RecordingSink& sink)
{
    Tellan::Event::Dispatcher::instance();
    auto result = std::make_shared<std::promise<int>>();
    ThreadBoundCallback callback;
    callback.threadId = Tellan::Event::DEFAULT_THREAD;
    callback.function = [result](int value) { result->set_value(value); };
    int status = 0;
    {
        Tellan::OpsFileUpload upload(boost::make_shared<Tellan::OpsFileInfo>(QString::fromLocal8Bit(path), 0),
                                     "ZRVK01" + std::string(40, '0'), callback, endpoint);
        if (!upload.Start())
            return 3;
        status = upload.httpStatus;
    }
    std::cout << "result " << result->get_future().get() << " status " << status << std::endl;
    for (const std::string& event : sink.events())
        if (!event.empty())
            std::cout << event << std::endl;
    return 0;
}

} // namespace UploadChild
