/*
 * Runs a program as the leader of its own process group, with its streams, environment and user
 * chosen by the caller, and makes sure the whole group ends with the owning object. The
 * constructor prepares the child between fork and exec and learns through a pipe that this worked
 * and when. After that, waiting, reading and writing go through QProcess, without an event loop.
 * Wait and Running move what the program wrote into the stored output once it has ended. Ownership
 * moves with the object, and the destructor kills what is left.
 */
#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace prismet::xtest {
namespace {

// Whether `user` may pass through every folder above `path` and read and execute it.
bool RunnableBy(const std::filesystem::path& path, const ChildProcess::User& user) {
    // Follows the kernel's rule that just one class of bits counts: the owner's if the user owns
    // the file, else the group's, else the others'. A file of mode 0750 from another owner is open
    // to the user through a matching Gid (0750 & 0050 = 0050) but closed without it. Comparing a
    // single group is enough because the child drops its supplementary groups.
    const auto allows = [&](const std::filesystem::path& at, mode_t owner, mode_t group,
                            mode_t others) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0)
            return false;
        const mode_t wanted =
            info.st_uid == user.Uid ? owner : (info.st_gid == user.Gid ? group : others);
        return (info.st_mode & wanted) == wanted;
    };
    for (std::filesystem::path folder = path.parent_path(); folder != folder.root_path();
         folder = folder.parent_path())
        if (!allows(folder, S_IXUSR, S_IXGRP, S_IXOTH))
            return false;
    return allows(path, S_IRUSR | S_IXUSR, S_IRGRP | S_IXGRP, S_IROTH | S_IXOTH);
}

// `program` itself when `user` may run it where it is, else a copy in a folder open to every
// user that lives as long as this process: a build tree in a closed home folder (/root is 0700)
// is out of reach of the unprivileged user a session runs as. The program must need nothing
// else from its folder (the tree's programs link their own libraries statically).
QString ReachableProgram(const QString& program, const ChildProcess::User& user) {
    // A program given without an absolute path is passed on as it is.
    const std::filesystem::path path = program.toStdString();
    if (!path.is_absolute() || RunnableBy(path, user))
        return program;
    // One folder, one map and one lock for the whole process. The lock is held to the end of the
    // function, so two threads cannot write the same copy at once.
    static std::mutex guard;
    static QTemporaryDir copies(QDir::tempPath() + "/prismet-programs-XXXXXX");
    static std::map<std::string, QString> copied;
    const std::lock_guard lock(guard);
    if (!copies.isValid())
        throw std::runtime_error("cannot make a folder for programs: " +
                                 copies.errorString().toStdString());
    // QTemporaryDir makes its folder for the owner alone. Mode 0711 lets other users pass through
    // to a known path without listing the folder.
    std::filesystem::permissions(copies.path().toStdString(),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
    // The same name could come from two build trees, so each copy has a folder of its own.
    QString& copy = copied[path.string()];
    if (copy.isEmpty()) {
        const QString folder = copies.filePath(QString::number(copied.size()));
        QDir().mkpath(folder);
        std::filesystem::permissions(folder.toStdString(), std::filesystem::perms::owner_all |
                                                               std::filesystem::perms::group_exec |
                                                               std::filesystem::perms::others_exec);
        copy = folder + "/" + QString::fromStdString(path.filename().string());
    }
    // Copied again whenever the program was rebuilt since.
    std::error_code none;
    if (!std::filesystem::exists(copy.toStdString()) ||
        std::filesystem::last_write_time(path) >
            std::filesystem::last_write_time(copy.toStdString(), none)) {
        // Overwriting gives the copy a new modification time, so the next call copies again only
        // if the program is newer than that.
        std::filesystem::copy_file(path, copy.toStdString(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy.toStdString(), std::filesystem::perms::owner_all |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::group_exec |
                                                             std::filesystem::perms::others_read |
                                                             std::filesystem::perms::others_exec);
    }
    return copy;
}

} // namespace

ChildProcess::ChildProcess(const QStringList& argv, const Options& options)
    : Process_(std::make_unique<QProcess>()), Argv_(argv), Stop_(options.Stop) {
    if (argv.isEmpty())
        throw std::invalid_argument("ChildProcess needs a program to run");
    // The child writes the time just before exec into this pipe. O_CLOEXEC closes both ends at the
    // exec, so the program does not inherit them.
    std::array<int, 2> stamp{};
    if (::pipe2(stamp.data(), O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const int stampFd = stamp[1];
    const std::optional<User> user = options.As;
    Process_->setProgram(user ? ReachableProgram(argv.front(), *user) : argv.front());
    // The caller's working folder may be closed to that user too.
    if (user)
        Process_->setWorkingDirectory("/");
    // argv[0] is the program itself, so the arguments start at 1.
    Process_->setArguments(argv.mid(1));
    Process_->setProcessEnvironment(options.Env);
    if (!options.StdinFile.isEmpty())
        Process_->setStandardInputFile(options.StdinFile);
    if (!options.StdoutFile.isEmpty())
        Process_->setStandardOutputFile(options.StdoutFile, QIODevice::Append);
    if (!options.StderrFile.isEmpty())
        Process_->setStandardErrorFile(options.StderrFile, QIODevice::Append);
    // In the child between fork and exec: only async-signal-safe calls. The identity is changed
    // by plain system calls, as libc's wrappers would try to reach threads the child does not
    // have, and before the death signal, which a change of identity clears. The stamp is
    // written last, so a child that could not be prepared is told apart.
    Process_->setChildProcessModifier([parent, stampFd, user] {
        ::setpgid(0, 0);
        // The groups go first and the user last: once the user id is given up, the right to change
        // the groups is gone. A failure at any step ends the child before it writes the stamp, so
        // the program never runs under the wrong identity.
        if (user && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                     ::syscall(SYS_setresgid, user->Gid, user->Gid, user->Gid) != 0 ||
                     ::syscall(SYS_setresuid, user->Uid, user->Uid, user->Uid) != 0))
            ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl sends no death signal any more. Checking after the
        // prctl covers that gap: the child then has another parent and leaves.
        if (::getppid() != parent)
            ::_exit(127);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        [[maybe_unused]] const auto written = ::write(stampFd, &now, sizeof now);
    });
    // Without an input file the device is opened for writing too, which Write needs.
    Process_->start(options.StdinFile.isEmpty() ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    const bool started = Process_->waitForStarted(10000);
    ::close(stamp[1]);
    timespec executed{};
    // The parent has closed its own writing end by now, so a child that left without a stamp gives
    // end of file here instead of blocking the read. If the exec failed, nothing is read.
    const bool stamped = started && ::read(stamp[0], &executed, sizeof executed) == sizeof executed;
    ::close(stamp[0]);
    if (!started)
        throw std::runtime_error("cannot run " + argv.front().toStdString() + ": " +
                                 Process_->errorString().toStdString());
    Pid_ = static_cast<pid_t>(Process_->processId());
    // A child that left before the exec can still count as started; only the missing stamp shows
    // it. Waiting here collects the process before the exception.
    if (!stamped) {
        Process_->waitForFinished(5000);
        throw std::runtime_error("cannot run " + argv.front().toStdString() +
                                 (user ? " as user " + std::to_string(user->Uid) : std::string()) +
                                 ": its process could not be prepared");
    }
    // The stamp comes from CLOCK_MONOTONIC, which steady_clock uses on Linux, so it can be
    // compared with times taken in this process.
    ExecutedAt_ = std::chrono::steady_clock::time_point(std::chrono::seconds(executed.tv_sec) +
                                                        std::chrono::nanoseconds(executed.tv_nsec));
}

// A moved-from object has no Process_ and must not touch the group that now belongs to another.
// Otherwise the group is killed and the leader collected, for at most five seconds.
ChildProcess::~ChildProcess() {
    if (!Process_)
        return;
    KillGroup(SIGKILL);
    Process_->waitForFinished(5000);
}

// Pid_ stays behind in `other`, but its empty Process_ keeps the destructor from using it. A
// moved-from object may only be destroyed or assigned to, as the other methods use Process_
// unchecked.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : Process_(std::move(other.Process_)), Argv_(std::move(other.Argv_)), Pid_(other.Pid_),
      Stop_(other.Stop_), ExecutedAt_(other.ExecutedAt_), TimedOut_(other.TimedOut_),
      Output_(std::move(other.Output_)), Errors_(std::move(other.Errors_)) {
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Takes over the process held so far, and its destructor kills that group at the end of
        // this block. If this object was already moved from, there is nothing to kill.
        ChildProcess gone(std::move(*this));
        Process_ = std::move(other.Process_);
        Argv_ = std::move(other.Argv_);
        Pid_ = other.Pid_;
        Stop_ = other.Stop_;
        ExecutedAt_ = other.ExecutedAt_;
        TimedOut_ = other.TimedOut_;
        Output_ = std::move(other.Output_);
        Errors_ = std::move(other.Errors_);
    }
    return *this;
}

// On a timeout the whole group is killed and then waited for again, so the output up to that point
// is still collected. TimedOut_ is set so that the report names the timeout and not the signal
// that followed.
ChildProcess ChildProcess::Run(const QStringList& argv, const Options& options,
                               std::chrono::milliseconds timeout) {
    ChildProcess tool(argv, options);
    if (!tool.Wait(timeout)) {
        tool.TimedOut_ = true;
        tool.KillGroup(SIGKILL);
        tool.Wait(std::chrono::seconds(5));
    }
    return tool;
}

std::string ChildProcess::RunForOutput(const QStringList& argv, const Options& options,
                                       std::chrono::milliseconds timeout) {
    const ChildProcess tool = Run(argv, options, timeout);
    if (!tool.Ok())
        throw std::runtime_error(tool.Report());
    return tool.Output();
}

// The child made itself a group leader, so its process id is also the group's id, and a negative
// id reaches every member.
void ChildProcess::KillGroup(int signal) const {
    // Never 0: that would be this process's own group.
    if (Pid_ > 0)
        ::kill(-Pid_, signal);
}

void ChildProcess::Collect() {
    // Nothing to read when both streams go to files.
    if (!Process_->isReadable())
        return;
    // Reading empties QProcess's buffers, so repeated calls add nothing twice. Lines already taken
    // by ReadLine do not appear in Output_.
    Output_ += Process_->readAllStandardOutput().toStdString();
    Errors_ += Process_->readAllStandardError().toStdString();
}

// The wait of 0 ms lets QProcess notice an exit without an event loop. Unlike Wait, this leaves
// other members of the group alive when the leader has ended.
bool ChildProcess::Running() {
    if (Process_->state() != QProcess::NotRunning)
        Process_->waitForFinished(0);
    if (Process_->state() != QProcess::NotRunning)
        return true;
    Collect();
    return false;
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // waitForFinished also returns false when the process is already over, so the state is checked
    // again before this counts as a timeout.
    if (Process_->state() != QProcess::NotRunning &&
        !Process_->waitForFinished(static_cast<int>(timeout.count())) &&
        Process_->state() != QProcess::NotRunning)
        return false;
    // The leader has ended; whatever it left running in its group is killed now.
    KillGroup(SIGKILL);
    Collect();
    return true;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    if (!Running())
        return;
    // With LeaderFirst only the leader gets SIGTERM, so it can end its own children in its own
    // order. Wait kills the rest once the leader is gone. Otherwise all members get the signal
    // together.
    if (Stop_ == Shutdown::LeaderFirst)
        ::kill(Pid_, SIGTERM);
    else
        KillGroup(SIGTERM);
    if (!Wait(grace)) {
        KillGroup(SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

bool ChildProcess::Signalled() const {
    return Process_->state() == QProcess::NotRunning &&
           Process_->exitStatus() == QProcess::CrashExit;
}

// The code alone is ambiguous: 9 can be an exit with 9 or a death by signal 9. The exit status
// tells them apart.
bool ChildProcess::ExitedWith(int code) const {
    return Process_->state() == QProcess::NotRunning &&
           Process_->exitStatus() == QProcess::NormalExit && Process_->exitCode() == code;
}

bool ChildProcess::KilledBy(int signal) const {
    // For a crash QProcess keeps the signal's number as the exit code.
    return Signalled() && Process_->exitCode() == signal;
}

int ChildProcess::ExitCode() const {
    return Process_->exitCode();
}

std::string ChildProcess::Describe() const {
    // Comes first because a timed-out run was killed and would otherwise read as killed by signal
    // 9.
    if (TimedOut_)
        return "timed out";
    if (Process_->state() != QProcess::NotRunning)
        return "still running";
    const int code = Process_->exitCode();
    if (Process_->exitStatus() == QProcess::CrashExit)
        return "killed by signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
    return "exit code " + std::to_string(code);
}

// The stderr part is there only after Running or Wait has seen the end and collected it.
std::string ChildProcess::Report() const {
    return Argv_.join(' ').toStdString() + ": " + Describe() +
           (Errors_.empty() ? std::string() : "; stderr:\n" + Errors_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    // One deadline covers all rounds, so output arriving in small pieces does not extend the wait.
    // An unfinished line stays in the buffer for the next call while the process runs.
    while (!Process_->canReadLine()) {
        if (Process_->state() == QProcess::NotRunning || deadline.hasExpired() ||
            !Process_->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    QByteArray line = Process_->canReadLine() ? Process_->readLine() : QByteArray();
    // A last line without a line break can no longer be completed after the end, so the rest is
    // taken as it is.
    if (line.isEmpty() && Process_->state() == QProcess::NotRunning)
        line = Process_->readAllStandardOutput();
    if (line.isEmpty())
        return std::nullopt;
    // Only the line break is cut, after the check for emptiness: an empty line gives an empty
    // string, and nullopt means that no line came.
    if (line.endsWith('\n'))
        line.chop(1);
    return line.toStdString();
}

// Reads a single line: "ready" gives an empty string and "ready 42" gives "42". Any other line, or
// none in time, is an error.
std::string ChildProcess::WaitForReady(std::chrono::milliseconds timeout) {
    const std::optional<std::string> line = ReadLine(timeout);
    if (line == "ready")
        return {};
    if (line && line->rfind("ready ", 0) == 0)
        return line->substr(6);
    // Collects its stderr if it has ended, for the message.
    Wait(std::chrono::milliseconds(0));
    throw std::runtime_error("no \"ready\" within " + std::to_string(timeout.count()) + " ms" +
                             (line ? " but \"" + *line + "\"" : std::string()) + " from " +
                             Report());
}

void ChildProcess::Write(std::string_view text) {
    const auto size = static_cast<qint64>(text.size());
    if (Process_->write(text.data(), size) != size)
        throw std::runtime_error("cannot write to " + Argv_.front().toStdString() + ": " +
                                 Process_->errorString().toStdString());
    // write() only fills QProcess's buffer, so this loop pushes it into the pipe. The ten seconds
    // apply to each step, so a slow reader may take longer in total as long as it keeps reading.
    while (Process_->bytesToWrite() > 0)
        if (!Process_->waitForBytesWritten(10000))
            throw std::runtime_error(Argv_.front().toStdString() + " does not take its input");
}

} // namespace prismet::xtest
