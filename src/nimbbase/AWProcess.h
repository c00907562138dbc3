// Process, environment and system helpers: starting, finding and ending
// processes, the process environment, whole-text integer conversions, random
// text and millisecond clocks.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// Starts the program file as a new process with no arguments but its own path,
// the caller's environment (plus what VOS_SetEnv set) and current directory.
// No descriptor of ours is inherited beyond standard input, output and error,
// and the child starts with default signal handling.  The child is reaped
// when it ends.  AW_OK with its id, or AW_ERROR_FAILURE.
AW_OS_EXPORT AwResult VOS_CreateProcess(const char* program, unsigned long& pid);

// Starts the program file at path with no arguments but path itself and envp
// (ended by a null) as its environment.  Only standard input, output and
// error cross into the child, whatever our descriptors' close-on-exec flags,
// and it starts with the default signal dispositions and an empty signal
// mask.  Answers 0 with the child's id in child, or the error number; the
// caller reaps the child.
AW_OS_EXPORT int VOS_SpawnProgram(const char* path, char* const envp[], pid_t& child);

// Ends the process: SIGTERM, then SIGKILL when it is still there after a
// grace period.  Ids 0 and 1 and ids that are no process id are refused, and
// a process is signalled only through a pidfd checked against /proc, so a
// reused id is never hit.  The calling process's own id ends the process at
// once with exit code 0.  True when the process could be opened and is gone.
AW_OS_EXPORT bool VOS_KillProcess(unsigned long pid);

AW_OS_EXPORT uint32_t VOS_GetCurProcessID();

// The id of the first running process (ascending ids, zombies skipped) whose
// executable file name is exactly name.  An empty name matches nothing; pids
// 0 and 1 are never reported.  AW_OK, or AW_ERROR_FAILURE with pid set to 0.
AW_OS_EXPORT AwResult GetProcessIDByName(const char* name, unsigned long& pid);

// True when a running (not zombie) process's executable file name is name.
AW_OS_EXPORT bool CheckProcessIsRunning(const CAWString& name);

// The calling program's executable file name without directory and without
// its last extension.
AW_OS_EXPORT CAWString GetProcessName();

// The process environment as this library sees it: what VOS_SetEnv set, else
// the environment the process started with.  Setting never calls setenv (not
// safe while other threads read the environment); the values set here reach
// every process started with VOS_CreateProcess.
AW_OS_EXPORT CAWString VOS_GetEnv(const CAWString& name);
// AW_ERROR_FAILURE for an empty name or one holding '=' or a NUL byte.
AW_OS_EXPORT AwResult VOS_SetEnv(const CAWString& name, const CAWString& value);
// True when the variable is set (also when its value is empty).
AW_OS_EXPORT bool VOS_FindEnv(const CAWString& name, CAWString& value);

// Whole-text conversions in base 0 (0x hexadecimal, leading 0 octal): leading
// white space and one sign are accepted, nothing may follow the number, and
// the value must fit the target.  The unsigned forms negate a leading minus in
// the target width ("-1" gives the largest value).  The output is untouched
// on failure.
AW_OS_EXPORT AwResult StrTo32(const CAWString& text, int32_t& value);
AW_OS_EXPORT AwResult StrTo64(const CAWString& text, int64_t& value);
AW_OS_EXPORT AwResult StrToU32(const CAWString& text, uint32_t& value);
AW_OS_EXPORT AwResult StrToU64(const CAWString& text, uint64_t& value);
AW_OS_EXPORT CAWString U32ToStr(uint32_t value);
AW_OS_EXPORT CAWString U64ToStr(uint64_t value);

// Fills buffer (length + 1 bytes) with length random letters and digits from
// getrandom and a terminating zero; returns the same text.  A length of 0 or
// less gives the empty text.
AW_OS_EXPORT CAWString RandString(char* buffer, int length);

// Whole seconds since 1970-01-01 00:00 UTC.
AW_OS_EXPORT int64_t getCurrentTime();

// A millisecond clock on CLOCK_MONOTONIC cut to 32 bits: it wraps, and only
// differences (taken modulo 2^32) are meaningful.
AW_OS_EXPORT int32_t GetCurrentTimerInMSec();
