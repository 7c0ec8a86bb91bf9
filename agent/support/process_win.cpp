// Windows child processes: CreateProcessW with CREATE_NO_WINDOW (the node runs on a customer's
// desktop and must not flash a console for every adb call), a job object so a time-out ends
// everything the child started, and one thread per pipe so neither stream can block the child.
#include <windows.h>

#include <thread>

#ifdef __MINGW32__
#include <pthread.h>
#endif

#include "agent/support/process.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::support {
namespace {

// Quotes one argument the way CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++backslashes;
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::string last_error_text() { return win::error_text(GetLastError()); }

// The system handle of a reader thread: std::thread's native handle is one with Microsoft's
// library, a winpthreads id with MinGW's.
HANDLE thread_handle(std::thread& thread) {
#ifdef __MINGW32__
  return static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
#else
  return thread.native_handle();
#endif
}

void drain(HANDLE pipe, std::string& buffer, bool& truncated, std::size_t cap) {
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    std::size_t room = buffer.size() < cap ? cap - buffer.size() : 0;
    std::size_t keep = std::min<std::size_t>(room, n);
    buffer.append(chunk, keep);
    if (keep < n) truncated = true;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) throw ProcessStartError("no program given");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) throw ProcessStartError(last_error_text());
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) throw ProcessStartError(last_error_text());
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           0, nullptr);

  std::wstring line;
  for (const auto& a : argv) append_quoted(line, win::to_wide(a));

  // Only the three standard handles are inherited, so no other handle of the node leaks.
  HANDLE handles[] = {nul, out_write, err_write};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                            nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = err_write;
  si.lpAttributeList = attrs;

  // The job also ends the child with the node: its handle is held for the whole call, and the
  // system closes it when the node dies however it dies (killed, crashed, window closed), which
  // kills the child (KILL_ON_JOB_CLOSE), so a hung adb command never outlives the node.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
      nullptr, nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(nul);
  if (!ok) {
    std::string why = last_error_text();
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(job);
    throw ProcessStartError(argv[0] + ": " + why);
  }
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  ProcessResult result;
  std::thread out_reader(drain, out_read, std::ref(result.out), std::ref(result.out_truncated),
                         options.output_cap);
  std::thread err_reader(drain, err_read, std::ref(result.err), std::ref(result.err_truncated),
                         options.output_cap);

  // Waited for in slices, so that a cancel is noticed while the child runs.
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG limit_ms =
      options.timeout_seconds ? static_cast<ULONGLONG>(*options.timeout_seconds * 1000) : ~0ULL;
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= limit_ms) {
      result.timed_out = true;
      break;
    }
    const ULONGLONG left = limit_ms - spent;
    const DWORD slice = static_cast<DWORD>(options.cancel ? (left < 100 ? left : 100)
                                                          : (left < INFINITE ? left : INFINITE - 1));
    if (WaitForSingleObject(pi.hProcess, slice) != WAIT_TIMEOUT) break;
    if (options.cancel && options.cancel()) {
      result.cancelled = true;
      break;
    }
  }
  if (result.timed_out || result.cancelled) {
    TerminateJobObject(job, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // A process the child left running (the adb server) may still hold the pipes, so no end of
  // file is waited for: once what the child wrote has been taken, reading stops.
  for (int i = 0; i < 500; ++i) {
    DWORD out_left = 0, err_left = 0;
    PeekNamedPipe(out_read, nullptr, 0, nullptr, &out_left, nullptr);
    PeekNamedPipe(err_read, nullptr, 0, nullptr, &err_left, nullptr);
    if (out_left == 0 && err_left == 0) break;
    Sleep(2);
  }
  CancelSynchronousIo(thread_handle(out_reader));
  CancelSynchronousIo(thread_handle(err_reader));
  CloseHandle(out_read);
  CloseHandle(err_read);
  out_reader.join();
  err_reader.join();

  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exit_code = result.timed_out || result.cancelled ? -1 : static_cast<int>(code);
  CloseHandle(pi.hProcess);
  // Closing the job would kill the adb server the child started, so only a timed-out job is
  // ended; the handle is released without KILL_ON_JOB_CLOSE taking effect on the others.
  if (!result.timed_out) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION keep{};
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &keep, sizeof keep);
  }
  CloseHandle(job);
  return result;
}

}  // namespace qox::support
