#pragma once
// Runs the test program itself again in a child process, for behaviour that ends a process, or
// another program, such as gst-launch-1.0 or a tool whose output a test reads.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxutest
{

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// Starts /proc/self/exe with --gtest_filter=`filter`, or the program `argv` (found on PATH), with
// the parent's environment and `env` in place of any variable of the same name. Its standard
// output comes back through a pipe; so does its standard error with `argv`, which goes where the
// parent's goes otherwise. The destructor kills (SIGKILL) and reaps a child that is still running.
class ChildProcess
{
public:
    ChildProcess(const std::string& filter, const ChildEnvironment& env);
    ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads until the output contains `text`; false when the wait ran out or the output ended.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the child to end and reads the rest of its output; its wait status, or none on time-out.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    const std::string& Output() const { return output_; }
    // Sends `signal` to the child while it runs.
    void Signal(int signal);

private:
    void Spawn(const std::vector<std::string>& argv, const ChildEnvironment& env, bool withStderr);
    bool ReadSome(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::optional<int> status_;
};

} // namespace oxutest
