/*
 * Runs a PowerShell script and collects its output, error text and exit code, and separately
 * starts a program through the shell's "runas" verb. run_powershell() blocks its caller: it
 * creates two pipes, starts the child with one extra environment variable, and waits up to the
 * timeout while two threads drain the pipes. Both threads are joined before the result is
 * returned, since they write straight into its strings. The variable lets a value reach the script
 * without being quoted into its text.
 */
#include "modules/core/win32/installer_shell.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <thread>
#include <vector>

namespace vy::win32 {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const
    {
        // Win32 calls report a missing handle as either null or INVALID_HANDLE_VALUE; unique_ptr
        // by itself skips only null.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring last_error_text(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
            | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr)
        LocalFree(buffer);
    // System messages end in a line break, which would split a log line or a dialog text.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        text = L"error " + std::to_wstring(code);
    return text;
}

std::wstring powershell_path()
{
    wchar_t system_dir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
    // more means that no path was written.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(system_dir, length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// A command-line argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quoted(const std::wstring &argument)
{
    std::wstring result = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote: one backslash and a quote become three
        // backslashes and a quote, while the backslash in a\b stays single.
        if (c == L'"')
            result.append(backslashes * 2 + 1, L'\\');
        else
            result.append(backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    // Trailing backslashes are doubled because the closing quote follows them; a single one would
    // escape that quote and run the argument into the next.
    result.append(backslashes * 2, L'\\');
    result.push_back(L'"');
    return result;
}

// This process's environment block with one variable set (replaced when present).
std::vector<wchar_t> environment_with(const std::wstring &variable, const std::wstring &value)
{
    std::vector<wchar_t> block;
    const std::wstring prefix = variable + L"=";
    if (wchar_t *current = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            // The prefix includes the "=", so setting PATH leaves PATHEXT alone; case is ignored
            // because Windows treats Path and PATH as one variable.
            if (_wcsnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0)
                continue;
            block.insert(block.end(), text.begin(), text.end());
            block.push_back(L'\0');
        }
        FreeEnvironmentStringsW(current);
    }
    const std::wstring own = prefix + value;
    block.insert(block.end(), own.begin(), own.end());
    block.push_back(L'\0');
    // A second terminator marks the end of the whole block.
    block.push_back(L'\0');
    return block;
}

// Runs on its own thread until ReadFile fails, which happens once every write end of the pipe is
// closed and the remaining data has been read.
void drain(HANDLE pipe, std::string *into)
{
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0)
        into->append(buffer, read);
}

} // namespace

ProcessResult run_powershell(
    const std::wstring &script, const std::wstring &variable, const std::wstring &value, unsigned long timeout_ms)
{
    ProcessResult result;
    const std::wstring program = powershell_path();
    if (program.empty() || GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        result.outcome = ProcessOutcome::NotStarted;
        result.failure = L"powershell.exe not found in the system folder";
        return result;
    }

    SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        result.outcome = ProcessOutcome::NotStarted;
        result.failure = last_error_text(GetLastError());
        return result;
    }
    Handle out_read_h(out_read), out_write_h(out_write), err_read_h(err_read), err_write_h(err_write);
    // The pipes were created inheritable for the child's sake; the read ends belong to this
    // process alone and must not be passed on.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;

    // Kept in a non-const string because CreateProcessW may modify the command line buffer it is
    // given.
    std::wstring command_line = quoted(program) + L" -NoProfile -NonInteractive -Command " + quoted(script);
    std::vector<wchar_t> environment = environment_with(variable, value);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process)) {
        result.outcome = ProcessOutcome::NotStarted;
        result.failure = last_error_text(GetLastError());
        return result;
    }
    Handle process_h(process.hProcess), thread_h(process.hThread);
    // The child holds its own copies; ours must go for the reads to end.
    out_write_h.reset();
    err_write_h.reset();

    // Both pipes are read while the child runs: a child that fills an unread pipe blocks on its
    // next write and would never exit.
    std::thread error_reader(drain, err_read, &result.errors);
    std::thread output_reader(drain, out_read, &result.output);
    const DWORD waited = WaitForSingleObject(process.hProcess, timeout_ms);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only starts the termination, so this gives the process up to five
        // seconds to be gone.
        WaitForSingleObject(process.hProcess, 5000);
        result.outcome = ProcessOutcome::TimedOut;
        result.failure = L"no answer within " + std::to_wstring(timeout_ms / 1000) + L" s";
    }
    output_reader.join();
    error_reader.join();
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    result.exit_code = exit_code;
    return result;
}

// The returned number is ShellExecuteW's status and no real handle: values above 32 mean success,
// lower ones are error codes.
std::intptr_t shell_execute_runas(const std::wstring &file, const std::wstring &parameters, int show_command)
{
    HINSTANCE instance = ShellExecuteW(nullptr, L"runas", file.c_str(), parameters.c_str(), nullptr, show_command);
    return reinterpret_cast<std::intptr_t>(instance);
}

} // namespace vy::win32
