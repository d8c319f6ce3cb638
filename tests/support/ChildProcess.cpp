/*
 * Runs a program in a forked process and turns its output into lines that a test can wait for.
 * Start makes the pipes and the process, then hands the read ends to a thread running Read, which
 * owns and closes them. That thread files lines under m_Mutex and signals m_Changed, on which the
 * waiting methods sleep. WaitForExit first needs both streams ended and only then collects the
 * exit status; after that the process id is not used for signals again. One object runs at most
 * one process.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace TestSupport
{
namespace
{
// Resetting to -1 makes a second call harmless and lets the error paths pass descriptors that were
// not opened.
void CloseFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Whole lines of buffer go to lines; a last line without its end stays in buffer.
void TakeLines(std::string &buffer, std::vector<std::string> &lines)
{
    // For example, "ab\ncd" adds the line "ab" and leaves "cd" to be completed by the next chunk.
    size_t begin = 0;
    for (size_t end; (end = buffer.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(buffer.substr(begin, end - begin));
    buffer.erase(0, begin);
}
} // namespace

bool CChildProcess::Start(const std::string &program, const std::vector<std::string> &arguments,
                          const std::map<std::string, std::string> &environment)
{
    // m_Pid is not reset after the exit, so a second Start fails even when the first process is
    // gone.
    if (m_Pid > 0)
        return false;
    // Everything the child uses is made before the fork: between fork and exec a child of a
    // process with threads may only make system calls.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStrings;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const std::string entry = *e;
        // Inherited variables that the caller names are dropped here, so the child gets no
        // duplicates. An empty value is then skipped in the next loop, which is what removes the
        // variable.
        if (environment.count(entry.substr(0, entry.find('='))) == 0)
            envStrings.push_back(entry);
    }
    for (const auto &setting : environment)
        if (!setting.second.empty())
            envStrings.push_back(setting.first + "=" + setting.second);
    // These arrays point into the strings above, which must not change or go away before execve.
    // Both arrays need the closing null pointer.
    std::vector<char *> argv;
    for (auto &a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Reading standard input gives end of file at once. The close-on-exec flag keeps these
    // descriptors out of other programs started meanwhile; the copies that dup2 makes do not carry
    // it.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    {
        CloseFd(in);
        CloseFd(out[0]);
        CloseFd(out[1]);
        CloseFd(err[0]);
        CloseFd(err[1]);
        return false;
    }
    // Taken before the fork so that the child can tell whether its parent has already ended.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come, so the child
        // leaves by itself. _exit avoids running the test's exit handlers and flushing its copied
        // buffers. A failed execve also ends in 127, so Start still returns true and the test sees
        // that exit code.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Sockets of the test must not live on in the child.
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent has to close its write ends, or the reader would never see the end of the
    // streams.
    CloseFd(in);
    CloseFd(out[1]);
    CloseFd(err[1]);
    if (pid < 0)
    {
        CloseFd(out[0]);
        CloseFd(err[0]);
        return false;
    }
    m_Pid = pid;
    m_Reader = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    return true;
}

void CChildProcess::Read(int out, int err)
{
    std::string outBuffer;
    std::string errBuffer;
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *buffers[2] = {&outBuffer, &errBuffer};
    // A descriptor of -1 marks an ended stream, and poll ignores negative entries, so the other
    // stream is read on alone.
    while (fds[0].fd >= 0 || fds[1].fd >= 0)
    {
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            // A hang-up also sets revents; read then returns the remaining data first and 0 after
            // it.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            // Locked only after the read, so the test can look at the lines while the thread waits
            // for output.
            std::lock_guard<std::mutex> lock(m_Mutex);
            std::vector<std::string> &lines = i == 0 ? m_OutLines : m_ErrLines;
            // End of stream or a read error: a last line without its line end is still delivered.
            if (n <= 0)
            {
                if (!buffers[i]->empty())
                    lines.push_back(*buffers[i]);
                buffers[i]->clear();
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
            else
            {
                buffers[i]->append(chunk, static_cast<size_t>(n));
                TakeLines(*buffers[i], lines);
            }
            m_Changed.notify_all();
        }
    }
    // Only a failed poll leaves descriptors open here.
    for (auto &fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bStreamsEnded = true;
    m_Changed.notify_all();
}

std::vector<std::string> CChildProcess::OutLines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_OutLines;
}

std::vector<std::string> CChildProcess::ErrLines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ErrLines;
}

bool CChildProcess::WaitForOutLine(const std::function<bool(const std::string &)> &pred,
                                   std::chrono::milliseconds timeout, std::string *found) const
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Kept across wake-ups so that each line is tested once. pred runs with m_Mutex held and must
    // not call methods of this object that lock it.
    size_t looked = 0;
    const bool seen = m_Changed.wait_for(lock, timeout, [&] {
        for (; looked < m_OutLines.size(); ++looked)
        {
            if (pred(m_OutLines[looked]))
            {
                if (found != nullptr)
                    *found = m_OutLines[looked];
                return true;
            }
        }
        return m_bStreamsEnded;
    });
    // The wait also ends when the streams do. With three lines and no match, looked is 3 and the
    // result false; a match leaves looked on the matching line.
    return seen && looked < m_OutLines.size();
}

bool CChildProcess::WaitForOutLine(const std::string &line, std::chrono::milliseconds timeout) const
{
    return WaitForOutLine([&line](const std::string &l) { return l == line; }, timeout);
}

bool CChildProcess::Signal(int signal) const
{
    // Once reaped, the id may belong to another process, so it must not be signalled.
    return m_Pid > 0 && !m_bReaped && ::kill(m_Pid, signal) == 0;
}

bool CChildProcess::WaitForExit(int &code, std::chrono::milliseconds timeout)
{
    if (m_Pid <= 0)
        return false;
    // One deadline covers both the wait for the streams and the wait for the exit status.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_until(lock, deadline, [this] { return m_bStreamsEnded; }))
            return false;
    }
    // The streams end when the process does; its exit status follows a moment later.
    while (!m_bReaped)
    {
        // WNOHANG returns 0 while the process still runs, which leads to the deadline check and a
        // short sleep. A later call skips this loop and reports the stored status again.
        const pid_t done = ::waitpid(m_Pid, &m_iStatus, WNOHANG);
        if (done == m_Pid)
            m_bReaped = true;
        else if (done < 0 && errno != EINTR)
            return false;
        else if (std::chrono::steady_clock::now() >= deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_Reader.joinable())
        m_Reader.join();
    // A process ended by SIGKILL (9) gives 137.
    code = WIFEXITED(m_iStatus) ? WEXITSTATUS(m_iStatus) : 128 + WTERMSIG(m_iStatus);
    return true;
}

CChildProcess::~CChildProcess()
{
    // Killing comes before the join, since the reader runs until the pipes close. The join is
    // needed because destroying a joinable std::thread terminates the program.
    if (m_Pid > 0 && !m_bReaped)
    {
        ::kill(m_Pid, SIGKILL);
        while (::waitpid(m_Pid, &m_iStatus, 0) < 0 && errno == EINTR)
        {
        }
    }
    if (m_Reader.joinable())
        m_Reader.join();
}
} // namespace TestSupport
