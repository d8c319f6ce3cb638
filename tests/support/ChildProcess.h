#pragma once

// A program that a test runs as a process of its own: its standard output and error are read as
// lines by a thread of this object, while the test waits for a line, signals the process and waits
// for its exit, each with a deadline. The destructor kills a process that is still running and
// reaps it. Start it from the thread that lives as long as the test (the process is also killed
// when that thread ends).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace TestSupport
{
class CChildProcess
{
  public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess &) = delete;
    CChildProcess &operator=(const CChildProcess &) = delete;

    // Runs program with arguments, its environment that of the test with each of `environment`
    // set (an empty value removes the variable). False when the process could not be made.
    bool Start(const std::string &program, const std::vector<std::string> &arguments,
               const std::map<std::string, std::string> &environment = {});

    // Lines written so far, without their line ends.
    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
    // Waits until a line of standard output satisfies pred; the first such line goes to *found.
    bool WaitForOutLine(const std::function<bool(const std::string &)> &pred,
                        std::chrono::milliseconds timeout, std::string *found = nullptr) const;
    bool WaitForOutLine(const std::string &line, std::chrono::milliseconds timeout) const;

    bool Signal(int signal) const;
    // Waits until the process ended and both its streams were read to their end. True with its
    // exit code, or 128 + the signal that ended it; false at the deadline.
    bool WaitForExit(int &code, std::chrono::milliseconds timeout);

  private:
    void Read(int out, int err);

    pid_t m_Pid = -1;
    bool m_bReaped = false;
    int m_iStatus = 0;
    std::thread m_Reader;
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    std::vector<std::string> m_OutLines;
    std::vector<std::string> m_ErrLines;
    bool m_bStreamsEnded = false;
};
} // namespace TestSupport
