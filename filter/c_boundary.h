// The edge of an exported function whose body can throw: no C++ exception may reach the C caller
// (in a host's connection process it would end the process), so the caller gets the function's
// documented failure value and the debug log says why. Memory running out inside a std::string or
// a container is the expected case.
#pragma once

#include <new>
#include <type_traits>

#include "vetrel/debug_log.h"

namespace vetrel {

// Writes the level-1 line for the exception being handled in function; only inside a handler.
// dprintf formats into buffers of its own, so the line needs no memory that could be missing.
inline void trace_boundary_failure(const char *function) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        dprintf(1, "%s: out of memory\n", function);
    } catch (...) {
        dprintf(1, "%s: unexpected internal error\n", function);
    }
}

// body's result, or failure when body throws.
template <typename Body>
std::invoke_result_t<Body &> guarded(const char *function,
                                     std::type_identity_t<std::invoke_result_t<Body &>> failure,
                                     Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        trace_boundary_failure(function);
        return failure;
    }
}

// Runs body; when it throws, only the trace is left of it.
template <typename Body>
void guarded(const char *function, Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        trace_boundary_failure(function);
    }
}

}  // namespace vetrel
