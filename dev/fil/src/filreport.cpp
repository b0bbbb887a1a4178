// Failure reports of the file manager.
//
// Expected outcomes go to the error recorder only; unexpected ones are also
// written to the log, their detail led by the operation's title.  Texts from outside (paths)
// reach the log as arguments, never as formats.

#include <cstdio>

#include "filint.h"
// The log is reached through log.h once the build defines FIL_HAVE_LOG.
#ifdef FIL_HAVE_LOG
#include "log.h"
#endif

namespace filint {
namespace {

void tell(bool logged, StatusCode status, const char* src, int line, const char* title, const char* text) {
    if (g().reportHook) g().reportHook(logged, status, src, line, title, text);
}

}  // namespace

StatusCode recorded(const char* src, int line, StatusCode status, const char* format, ...) {
    char text[260] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
    }
#ifdef FIL_HAVE_LOG
    logErrorAt(src, line)(status, "%s", text);
#endif
    tell(false, status, src, line, nullptr, text);
    return status;
}

StatusCode logged(const char* src, int line, StatusCode status, const char* title, const char* format, ...) {
    char text[260] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
    }
#ifdef FIL_HAVE_LOG
    if (title) logInternalErrorAt(src, line)(status, "%s: %s", title, text);
    else logInternalErrorAt(src, line)(status, "%s", text);
#endif
    tell(true, status, src, line, title, text);
    return status;
}

void note(const char* src, int line, const char* title, const char* format, ...) {
    char text[260] = "";
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
#ifdef FIL_HAVE_LOG
    logAt(src, line)(1, title, "%s", text);
#endif
    tell(true, 0, src, line, title, text);
}

}  // namespace filint

void filSetReportHook(FilReportHook hook) { filint::g().reportHook = hook; }
