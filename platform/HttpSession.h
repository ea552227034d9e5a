#pragma once

#include "platform/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The program's URL sessions: HTTP/1.1 over a connection per task, read on the main thread (see
// HttpExchange.h for why not Qt's network access manager). Callers see std types only; every callback
// runs on the main thread. A task ends without an error only when the whole answer arrived: a body
// cut off before its announced length or before its last chunk is the error networkConnectionLost.
namespace tess::http {

// Whether the text is a URL a session can send to: well formed (no blanks or other characters that
// would need escaping), with a scheme and a host.
bool isValidRequestURL(const std::string& url);

struct TaskCallbacks {
    // The head is the task's no longer once this is called: the callee may keep it by moving it away.
    std::function<void(Response&)> didReceiveResponse;
    std::function<void(std::string_view bytes)> didReceiveData;
    std::function<void(std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend)>
        didSendBodyData;
    // Called exactly once; a null error means the task ended without a transport error (whatever the
    // HTTP status was).
    std::function<void(std::exception_ptr error)> didComplete;
};

struct SessionConfiguration {
    // Longest wait for more data on a task whose request sets no time-out of its own.
    std::chrono::duration<double> timeoutIntervalForRequest{60.0};
    // Longest time a task may take in all. A request that carries a longer time-out of its own gets
    // that longer bound, so a session-wide limit never cuts off a request made to wait longer.
    std::chrono::duration<double> timeoutIntervalForResource{604800.0};
    // Tasks beyond this many to one host wait, in the order they were resumed, for one to end.
    int httpMaximumConnectionsPerHost = 6;
};

class Session;

class Task {
public:
    ~Task();
    std::int64_t taskIdentifier() const;
    // The request as it was made (a task never changes it).
    const Request& originalRequest() const;
    // Starts a task that was made suspended. Resuming twice does nothing.
    void resume();
    // Ends the task with URLError cancelled. Safe from any thread; the completion is always delivered
    // later on the main thread, never inside this call.
    void cancel();

private:
    friend class Session;
    struct State;
    explicit Task(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

class Session {
public:
    // Its time-outs run on the installed time source.
    explicit Session(SessionConfiguration configuration);
    // Cancels every running task; their completions are still delivered.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const;

    // A suspended task; nothing is sent before resume().
    std::shared_ptr<Task> makeTask(Request request, RequestBody body, TaskCallbacks callbacks);
    // A suspended task of this session for a body-less request that rides on `carrier`'s connection (a
    // task of this session or another, not resumed yet): when both are resumed before the carrier
    // starts, its request is written right behind all of the carrier's request (HTTP/1.1 pipelining),
    // so it leaves without a turn of its own. Its time-outs run from the carrier's end, never from its
    // own resume. What becomes of it when the carrier ends:
    // - the carrier's answer ended by its framing with a 2xx status: the follow-up's answer is read on
    //   the same connection; when that connection closes before any of it came (or the carrier's
    //   answer closed it, or the request could not go with the carrier), it is sent on its own then;
    // - the carrier failed (any transport error: cut short, timed out, cancelled, lost) or answered
    //   with another status: it ends with URLError cancelled, and whatever the server answered it on
    //   that connection is never read.
    // A follow-up made for a carrier already resumed is a task of its own.
    std::shared_ptr<Task> makeFollowUpTask(Task& carrier, Request request, TaskCallbacks callbacks);
    void cancelAllTasks();
    std::size_t runningTaskCount() const;

    // From now on both sessions keep their idle connections in one pool, so that a request of one goes
    // over the connection the other's last request left open: a connection whose server thread has just
    // answered is picked up again at less cost than another one's that has been waiting. Each session
    // keeps its own limits and its own tasks. This session's idle connections are closed (and the
    // other's too when its pool keeps fewer than either session may open). Main thread only.
    void shareIdleConnectionsWith(Session& other);

    struct Impl; // shared with its tasks

private:
    std::shared_ptr<Impl> impl_;
};

// For the tests that kill the program around a daemon request, or hold their clock while the daemon
// works: told on the main thread when a task is about to send its request (`sending`), when the answer's
// head has arrived, before any callback of the task sees it (`answered`), and when a task that was told
// as sending has ended, answered or not (`ended`). None by default; install it before the tasks it should
// see start.
enum class ExchangeMoment { sending, answered, ended };
void setExchangeObserverForTesting(std::function<void(ExchangeMoment, const Request&)> observer);

} // namespace tess::http
