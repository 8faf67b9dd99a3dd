/*
 * Starts a program with posix_spawn and owns the resulting process until it has been reaped.
 * spawn() builds the requested pipes, the argument and environment arrays and the signal
 * attributes, then keeps just the parent's pipe ends in the ChildProcess. The process id and the
 * stored wait status steer what follows: try_wait() and wait() store the status once the child is
 * reaped, and kill() sends nothing after that. Destroying or assigning over an object that still
 * holds a child kills it if it is running and waits for it.
 */
#include "quorvel/common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quorvel::common {

namespace {

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a child spawned by another thread at that
    // moment cannot inherit a write end and hold back end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn_file_actions_t with its destroy.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// posix_spawnattr_t with its destroy.
class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) { return spawn(options, {}); }

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options,
                                         std::span<const int> default_signals) {
    std::optional<PipePair> in, out, err;
    if (options.pipe_stdin) {
        QUORVEL_ASSIGN_OR_RETURN(in, make_pipe());
    }
    if (options.pipe_stdout) {
        QUORVEL_ASSIGN_OR_RETURN(out, make_pipe());
    }
    if (options.pipe_stderr) {
        QUORVEL_ASSIGN_OR_RETURN(err, make_pipe());
    }

    // dup2 onto 0/1/2 clears close-on-exec for the child's copies only.
    FileActions actions;
    if (in) posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
    if (out) posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    if (err) posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (options.environment) {
        for (const std::string& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        // Taken after the last push_back, since growing the vector may move its storage. Without a
        // given environment the child gets the parent's.
        env = envp.data();
    }

    // The child starts with no signal blocked: a parent that takes its
    // termination signals through a descriptor blocks them, and exec would
    // pass that on, leaving the child deaf to them.
    SpawnAttributes attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        // Group 0: the child's own process id becomes its group's.
        posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (!default_signals.empty()) {
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so a signal the parent ignores has to be
        // named here for the child to get its default action back.
        for (const int signal_number : default_signals) sigaddset(&defaults, signal_number);
        posix_spawnattr_setsigdefault(attributes.get(), &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    // Each attribute set above takes effect through its flag bit alone; a new attribute needs its
    // bit added too.
    posix_spawnattr_setflags(attributes.get(), flags);
    posix_spawnattr_t* attributes_used = attributes.get();

    pid_t pid = -1;
    // A bare name such as "cat" is searched for in PATH, while one with a slash is used as the
    // path it is.
    const int rc = options.program.find('/') == std::string::npos
                       ? posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes_used,
                                      argv.data(), env)
                       : posix_spawn(&pid, options.program.c_str(), actions.get(), attributes_used,
                                     argv.data(), env);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return Error::from_errno(rc);

    ChildProcess child;
    child.pid_ = pid;
    child.leads_group_ = options.own_process_group;
    // The child's ends stay in the local pairs and close on return. If the parent kept a write end
    // of stdout or stderr, its reads would not see end of file after the child exits.
    if (in) child.stdin_ = std::move(in->write);
    if (out) child.stdout_ = std::move(out->read);
    if (err) child.stderr_ = std::move(err->read);
    return child;
}

// The source's id becomes -1, which makes its terminate() return at once, so two objects never
// kill or reap the same child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, because overwriting its id would leave it running
        // or unreaped. This can block until it is gone.
        terminate();
        pid_ = std::exchange(other.pid_, -1);
        leads_group_ = other.leads_group_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::try_wait() {
    // Once reaped, the id may be given to another process, so the stored status is returned
    // without asking the kernel again.
    if (status_ || pid_ < 0) return status_;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Zero means the child still runs; that and a failed waitpid both leave the status empty.
    if (r == pid_) status_ = status;
    return status_;
}

Result<int> ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return Error::from_errno(errno);
    }
    status_ = status;
    return status;
}

Status ChildProcess::kill() {
    if (status_) return {};
    // Until the child is reaped its process id, and so its group's id, can
    // name no other process. The group may be gone when the child left it.
    if (leads_group_ && ::kill(-pid_, SIGKILL) == 0) return {};
    if (::kill(pid_, SIGKILL) != 0) return Error::from_errno(errno);
    return {};
}

void ChildProcess::terminate() {
    if (pid_ < 0) return;
    if (!try_wait()) (void)kill();
    // Closed before the blocking wait, so that a child reading its input sees the end of it even
    // if the kill failed.
    stdin_.reset();
    (void)wait();
    stdout_.reset();
    stderr_.reset();
    pid_ = -1;
}

}  // namespace quorvel::common
