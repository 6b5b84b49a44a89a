#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tamsel::testing {

bool displayIsSet() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::string& display, bool quiet) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!display.empty() && std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
    env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeFds[0]));
}

ChildProcess::~ChildProcess() {
  terminate();
  close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::terminate(int signal) {
  if (reaped_) return;
  ::kill(pid_, signal);
  int status = 0;
  // A child that ignores SIGTERM for 3 s is killed outright.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::unique_ptr<PrivateXServer> PrivateXServer::start(int width, int height) {
  auto server = std::make_unique<PrivateXServer>();
  // -displayfd 1: Xvfb picks a free display and writes its number to stdout
  // once it accepts connections.
  server->process_ = ChildProcess::spawn(
      {"Xvfb", "-displayfd", "1", "-screen", "0",
       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
      "", true);
  if (!server->process_) return nullptr;
  auto number = server->process_->readLine(std::chrono::seconds(10));
  if (!number || number->empty()) return nullptr;
  server->name_ = ":" + *number;
  return server;
}

void PrivateXServer::kill() {
  process_->terminate(SIGKILL);
  const std::string number = name_.substr(1);
  unlink(("/tmp/.X11-unix/X" + number).c_str());
  unlink(("/tmp/.X" + number + "-lock").c_str());
}

std::unique_ptr<TestWindow> TestWindow::open(const std::vector<std::string>& args,
                                             const std::string& display) {
  std::vector<std::string> argv{TAMSEL_TEST_WINDOW};
  argv.insert(argv.end(), args.begin(), args.end());
  auto w = std::make_unique<TestWindow>();
  w->process_ = ChildProcess::spawn(argv, display);
  if (!w->process_) return nullptr;
  auto line = w->process_->readLine(std::chrono::seconds(10));
  if (!line || line->rfind("WINDOW ", 0) != 0) return nullptr;
  w->id_ = static_cast<uint32_t>(std::stoul(line->substr(7)));
  for (const auto& a : args) {
    if (a != "--cover") continue;
    auto cover = w->process_->readLine(std::chrono::seconds(10));
    if (!cover || cover->rfind("COVER ", 0) != 0) return nullptr;
    w->cover_ = static_cast<uint32_t>(std::stoul(cover->substr(6)));
  }
  return w;
}

XClient::XClient(const std::string& display) {
  conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!xcb_connection_has_error(conn_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
}

XClient::~XClient() {
  if (conn_) xcb_disconnect(conn_);
}

void XClient::resize(uint32_t window, int width, int height) {
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

bool XClient::waitForWindowManager(std::chrono::milliseconds timeout) {
  // The client list comes after the manager's mark, once it manages windows.
  const char* name = "_NET_CLIENT_LIST_STACKING";
  auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  if (!a) return false;
  const xcb_atom_t atom = a->atom;
  free(a);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, screen_->root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool present = r && r->type == XCB_ATOM_WINDOW;
    free(r);
    if (present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tamsel::testing
