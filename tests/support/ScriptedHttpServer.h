#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

// A small HTTP/1.1 server on 127.0.0.1 that runs on the test's main-thread event loop and answers
// exactly as a test scripts it: whole answers, answers cut short, answers that never come.
class ScriptedHttpServer {
public:
    struct Received {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body; // empty when bodies are only counted
        std::size_t bodySize = 0;
        std::string header(const std::string& name) const;
    };

    // One client connection; a handler may answer at once or keep it and answer later.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual void write(const std::string& bytes) = 0;
        virtual void close() = 0;
        // A whole answer with Content-Length.
        void respond(int status, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
    };

    using Handler = std::function<void(const Received&, const std::shared_ptr<Connection>&)>;

    ScriptedHttpServer();
    ~ScriptedHttpServer();

    int port() const;
    std::string url(const std::string& target) const;
    void setHandler(Handler handler);
    // Count upload bodies without keeping them (for large transfers).
    void setKeepsBodies(bool keeps);
    std::vector<Received> received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs the main thread's event loop until the condition holds. A generous guard fails the test instead
// of hanging when the condition never comes; no test relies on it for timing.
bool runEventsUntil(const std::function<bool()>& condition);
// Runs the events that are already due (queued completions), without waiting.
void drainEvents();

} // namespace tess::test
