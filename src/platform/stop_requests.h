// SPDX-License-Identifier: MIT
#pragma once

// The requests to end a console program: SIGINT, SIGTERM and SIGHUP on
// POSIX; Ctrl+C, Ctrl+Break and the console's close on Windows. A program that
// turns them into an orderly stop takes them here instead of being killed by
// them.

#include <functional>

namespace platform {

// Keeps the requests from ending the process from now on; they wait until
// watchStopRequests() takes them. Call at the top of main(), before any
// thread starts, so that every later thread leaves the requests to the watcher.
void holdStopRequests();

// Calls `onRequest` on a thread of its own for each request, with the number
// of requests so far (1 for the first). A request that came between
// holdStopRequests() and this call is delivered now. Call once; the watcher
// lives until the process ends.
void watchStopRequests(std::function<void(int count)> onRequest);

}  // namespace platform
