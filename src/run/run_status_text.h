// SPDX-License-Identifier: MIT
#pragma once

// The texts that tell where a run stands, shared by the window's status bar
// and the runner's terminal line.

#include <chrono>
#include <cstdint>
#include <string>

#include "run/run_observer.h"

namespace core {

// "<setup>: <file> <done> of <total>", followed by ", <rate>, <time> left"
// once a rate can be told (some bytes done, some time passed). Sizes in
// B, KiB, MiB or GiB; the rate is the file's average so far.
std::string progressText(const FileProgress& p);

// "Next pass at HH:MM:SS", local time.
std::string nextPassText(std::chrono::system_clock::time_point at);

// " (in M:SS)" or " (in H:MM:SS)" until `at`, rounded up to whole seconds
// (so the count shows 0:00 only when the time has come); " (in 0:00)" once
// `at` has passed.
std::string countdownText(std::chrono::system_clock::time_point at,
                          std::chrono::system_clock::time_point now);

// "Last run ended HH:MM:SS: finished", "…: stopped", "…: error in <setup>:
// <reason>" ("…: error: <reason>" when no setup is named), local time.
std::string lastRunText(const RunOutcome& outcome);

// "Running <name>": the run has turned to this setup.
std::string currentSetupText(const std::string& name);

// A byte count as "512 B", "1.5 KiB", "150.0 MiB", "2.00 GiB".
std::string byteText(std::uint64_t bytes);

}  // namespace core
