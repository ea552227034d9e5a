#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// The running program's own local socket, as its other processes and a second start reach it where no
// session bus does. The program listens in its owner-only data folder; whoever connects checks that the
// listening process is of its own user before a byte is sent, and the program checks the same of each
// connection before it reads one. A request is one JSON line, and so is the answer.
namespace tess::program_socket {

// The user of the process at the other end of a connected local socket, by the kernel's word; none
// when the kernel does not say.
std::optional<uid_t> peerUser(int descriptor);

// Connects to `socket`, sends `line` (a newline is added) to a program of this user and waits for the
// one line it answers, each step within `guard`. None when no program of this user listens there, or
// it gave no answer of at most `maximumAnswerBytes`.
std::optional<std::string> ask(const std::filesystem::path& socket, const std::string& line,
                               std::chrono::milliseconds guard, std::size_t maximumAnswerBytes);

// Tells a program of this user listening at `socket` that the notification `name` was posted: the
// request {"request":"notify","name":N}, sent without waiting for the answer, so a program busy with
// other work never holds up the process that tells it. False when no program of this user listens
// there or the request could not be sent whole within `guard`.
bool notify(const std::filesystem::path& socket, const std::string& name, std::chrono::milliseconds guard);

} // namespace tess::program_socket
