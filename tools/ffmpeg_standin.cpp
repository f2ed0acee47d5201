// The bundle's encoder program on Linux: takes command lines written for
// macOS's ffmpeg and replaces itself (same pid, so the caller's SIGKILL hits
// the encoder) with the system ffmpeg running the translated command. The
// avfoundation device listing is answered here, one screen per X screen.
//
// The system ffmpeg is the one ZENTREL_REAL_FFMPEG names, else the first
// executable "ffmpeg" on PATH, in /usr/local/bin or in /usr/bin that is not
// this program.
// Commands that read raw frames on standard input run with glibc's malloc
// tuned to keep freed frame memory (see keep_frame_memory).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/ffmpeg_translate.h"

#include <X11/Xlib.h>

namespace {

// Screens of $DISPLAY; 0 when no display answers.
unsigned x_screen_count() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int count = ScreenCount(display);
  XCloseDisplay(display);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

// Whether the command reads raw frames on standard input.
bool reads_raw_frames(const std::vector<std::string>& args) {
  bool rawvideo = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f") rawvideo = args[i + 1] == "rawvideo";
    if (args[i] == "-i" && args[i + 1] == "pipe:0" && rawvideo) return true;
  }
  return false;
}

// Raw frames are megabytes each and ffmpeg allocates a packet per frame on
// its input thread. With glibc's defaults every packet is fresh memory from
// the kernel (about 90,000 page faults in 6 s of 1280x720@60), which doubles
// the encoder's system time. So: frames come from the heap, not from mmap
// (32 MiB is the largest threshold glibc takes), freed heap is kept (256
// MiB); one arena, because a thread's own arena grows in 64 MiB heaps that
// are unmapped whenever they empty, so a backlog of more than about 17
// frames that drains would cost fresh pages on every swing; and huge pages
// where the kernel offers them, so the few fresh pages fault 2 MiB at a
// time and the frame copies miss the TLB less.
void keep_frame_memory(const std::vector<std::string>& args) {
  if (!reads_raw_frames(args)) return;
  std::string tunables =
      "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:"
      "glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1";
  if (const char* old = std::getenv("GLIBC_TUNABLES"); old && *old)
    tunables = std::string(old) + ":" + tunables;
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

// Set in the environment of the encoder we start: a copy of this program
// found in ffmpeg's place would otherwise hand the work back and forth.
constexpr const char* kHandedOver = "ZENTREL_ENCODER_STANDIN";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first candidate that is an executable regular file other than us.
std::optional<std::string> system_encoder() {
  const char* chosen = std::getenv("ZENTREL_REAL_FFMPEG");
  const char* search_path = std::getenv("PATH");
  struct stat self {};
  const bool know_self = ::stat("/proc/self/exe", &self) == 0;
  for (const std::string& candidate : zentrel::ffmpeg_translate::encoder_candidates(
           chosen ? chosen : "", search_path ? search_path : "")) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (know_self && same_file(st, self)) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  namespace translate = zentrel::ffmpeg_translate;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* display = std::getenv("DISPLAY");
  auto translated = translate::translate(args, display ? display : "");
  if (!translated) {
    fmt::print(stderr, "{}\n", translated.error().chain());
    return 1;
  }
  if (std::holds_alternative<translate::ListDevices>(*translated)) {
    static int context;
    fmt::print(stderr, "{}", translate::device_listing(x_screen_count(), &context));
    return 1;  // ffmpeg fails such a run: there is no input to open
  }

  if (std::getenv(kHandedOver)) {
    fmt::print(stderr, "the ffmpeg found is another copy of Zentrel's encoder, not the system's\n");
    return 127;
  }
  std::optional<std::string> found = system_encoder();
  if (!found) {
    fmt::print(stderr,
               "no system ffmpeg found on PATH, in /usr/local/bin or in /usr/bin; install it "
               "with `sudo apt install ffmpeg`\n");
    return 127;
  }
  std::string program = std::move(*found);
  ::setenv(kHandedOver, "1", 1);
  auto& out = std::get<translate::Arguments>(*translated);
  keep_frame_memory(out);
  std::vector<char*> exec_argv{program.data()};
  for (auto& a : out) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  ::execv(program.c_str(), exec_argv.data());
  fmt::print(stderr, "running {}: {}\n", program, std::strerror(errno));
  return 127;
}
