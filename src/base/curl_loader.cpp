/*
 * Defines the libcurl functions under their own names and forwards each call to the real library,
 * which is opened at run time on first use instead of being linked. One macro list of names and
 * types produces both the table of function pointers and the code that looks them up. A call
 * passes through Curl(), which makes sure the one load attempt is over, and then through the
 * table's pointer or, if that is null, to a fixed failure result. The table and the load error are
 * written only during that attempt, so later readers need no lock. Calling a function that is not
 * in the list needs a new list entry and a new forwarder below.
 */
#include "base/curl_loader.h"

// The type-checking macros of curl.h would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "base/log.h"
#include "base/process_threads.h"

namespace lumect::base {

namespace {

// The functions of libcurl the tree calls, by name and type.
#define LUMECT_CURL_FUNCTIONS(X)                                                           \
  X(curl_global_init, CURLcode (*)(long))                                                  \
  X(curl_easy_init, CURL* (*)())                                                           \
  X(curl_easy_cleanup, void (*)(CURL*))                                                    \
  X(curl_easy_setopt, CURLcode (*)(CURL*, CURLoption, ...))                                \
  X(curl_easy_getinfo, CURLcode (*)(CURL*, CURLINFO, ...))                                 \
  X(curl_easy_strerror, const char* (*)(CURLcode))                                         \
  X(curl_easy_pause, CURLcode (*)(CURL*, int))                                             \
  X(curl_multi_init, CURLM* (*)())                                                         \
  X(curl_multi_cleanup, CURLMcode (*)(CURLM*))                                             \
  X(curl_multi_add_handle, CURLMcode (*)(CURLM*, CURL*))                                   \
  X(curl_multi_remove_handle, CURLMcode (*)(CURLM*, CURL*))                                \
  X(curl_multi_perform, CURLMcode (*)(CURLM*, int*))                                       \
  X(curl_multi_poll, CURLMcode (*)(CURLM*, struct curl_waitfd[], unsigned int, int, int*)) \
  X(curl_multi_wakeup, CURLMcode (*)(CURLM*))                                              \
  X(curl_multi_info_read, CURLMsg* (*)(CURLM*, int*))                                      \
  X(curl_multi_strerror, const char* (*)(CURLMcode))                                       \
  X(curl_share_init, CURLSH* (*)())                                                        \
  X(curl_share_setopt, CURLSHcode (*)(CURLSH*, CURLSHoption, ...))                         \
  X(curl_share_cleanup, CURLSHcode (*)(CURLSH*))                                           \
  X(curl_slist_append, struct curl_slist* (*)(struct curl_slist*, const char*))            \
  X(curl_slist_free_all, void (*)(struct curl_slist*))                                     \
  X(curl_free, void (*)(void*))                                                            \
  X(curl_url, CURLU* (*)())                                                                \
  X(curl_url_cleanup, void (*)(CURLU*))                                                    \
  X(curl_url_set, CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int))             \
  X(curl_url_get, CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int))                  \
  X(curl_url_strerror, const char* (*)(CURLUcode))                                         \
  X(curl_getdate, time_t (*)(const char*, const time_t*))

struct Api {
// A function pointer type cannot be written directly before a name: "void (*)(void*) curl_free" is
// not a declaration. Wrapping it in type_identity_t makes it an ordinary type name that can stand
// there.
#define LUMECT_CURL_FIELD(name, type) std::type_identity_t<type> name = nullptr;
  LUMECT_CURL_FUNCTIONS(LUMECT_CURL_FIELD)
#undef LUMECT_CURL_FIELD
};

// The soname of the ABI the headers describe.
constexpr const char* kLibrary = "libcurl.so.4";
// Shared by the strerror forwarders. Being a literal it stays valid for good, so callers may keep
// the pointer and must not free it.
constexpr const char* kNotLoaded = "libcurl could not be loaded";

// Either completely filled or completely null, since LoadCurl copies a table in only after each
// lookup succeeded.
Api curlApi;
// Still empty after the load attempt means that the library opened and had every listed function.
std::optional<std::string> curlLoadError;
std::once_flag curlLoadOnce;

// Runs once, under curlLoadOnce. A failure is recorded and logged rather than thrown, so the
// attempt counts as done and is not repeated.
void LoadCurl() {
  // RTLD_NOW makes unresolved symbols fail here instead of at some later call. RTLD_LOCAL keeps
  // the library's symbols, which share their names with the functions below, out of the lookup for
  // objects loaded afterwards.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null, and a std::string must not be built from that, so the library name
    // stands in as the message.
    const char* why = ::dlerror();
    curlLoadError = std::string(why != nullptr ? why : kLibrary);
    LogError("loading the HTTP library", {{"error", *curlLoadError}});
    return;
  }
  // Filled apart from curlApi so that a library lacking one function leaves the shared table null,
  // rather than letting some calls work and others fail.
  Api loaded;
  bool complete = true;
// #name turns the list entry into the symbol to look up. If curl_url_strerror were missing, the
// error would read "libcurl.so.4 has no curl_url_strerror". The check of complete keeps the first
// missing name; later ones do not overwrite it.
#define LUMECT_CURL_RESOLVE(name, type)                       \
  loaded.name = reinterpret_cast<type>(::dlsym(lib, #name));  \
  if (loaded.name == nullptr && complete) {                   \
    complete = false;                                         \
    curlLoadError = std::string(kLibrary) + " has no " #name; \
  }
  LUMECT_CURL_FUNCTIONS(LUMECT_CURL_RESOLVE)
#undef LUMECT_CURL_RESOLVE
  if (!complete) {
    LogError("loading the HTTP library", {{"error", *curlLoadError}});
    return;  // the library stays loaded but unused: nothing of it is called
  }
  curlApi = loaded;
}

// The returned reference can be read without a lock: call_once makes the finished write visible to
// each caller that passes it, and nothing writes the table afterwards.
const Api& Curl() {
  LoadHttpLibrary();
  return curlApi;
}

}  // namespace

// Threads that arrive during the load block until it is over; later calls return at once, whether
// it succeeded or failed.
void LoadHttpLibrary() {
  std::call_once(curlLoadOnce, LoadCurl);
}

// Moves the cost of opening the library off the calling thread. A curl call made in the meantime
// waits for this same load instead of starting a second one.
void PreloadHttpLibrary() {
  StartOwnedThread([] { LoadHttpLibrary(); });
}

// Loads the library if that has not happened yet, so the answer is final: nullopt means that the
// forwarders below reach the real functions.
std::optional<std::string> HttpLibraryError() {
  LoadHttpLibrary();
  return curlLoadError;
}

}  // namespace lumect::base

using lumect::base::Curl;

// The library's functions, each forwarding to the loaded one; without the library each fails as
// curl's own function fails when it cannot start (an error code, a null handle, no date).
extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = Curl().curl_global_init;
  return f != nullptr ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto f = Curl().curl_easy_init;
  return f != nullptr ? f() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  // Doing nothing is enough without the library, because curl_easy_init then returned null and
  // there is no handle to release. The other cleanup forwarders that return nothing rely on the
  // same.
  if (auto f = Curl().curl_easy_cleanup) f(h);
}

// curl.h declares the functions below with an enum as the last named parameter, which clang
// warns of at va_start; an enum of int's size is promoted to a type of the same size, so where
// the variable arguments lie does not change.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int) &&
              sizeof(CURLSHoption) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's type is in its number (curl.h's CURLOPTTYPE ranges): the argument is read as that
// type and passed on as that type.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  auto f = Curl().curl_easy_setopt;
  // Returns before va_start, so the va_end further down matches it on each path.
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // Reading a variable argument as the wrong type is undefined, so the range decides.
  // CURLOPT_TIMEOUT_MS (155) is read as a long, CURLOPT_MAXFILESIZE_LARGE (30117) as a curl_off_t,
  // and CURLOPT_URL (10002), CURLOPT_WRITEFUNCTION (20011) and CURLOPT_SSLCERT_BLOB (40291) as
  // pointers. Callers must pass a real long for the first kind, as curl itself asks.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = f(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, option, va_arg(ap, void*));  // objects, strings, functions and blobs
  }
  va_end(ap);
  return rc;
}

// Every information item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto f = Curl().curl_easy_getinfo;
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // The target may be a long*, a double* or a char**; only the address is passed on, and the
  // library writes through it according to info.
  CURLcode rc = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = Curl().curl_easy_strerror;
  return f != nullptr ? f(code) : lumect::base::kNotLoaded;
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  auto f = Curl().curl_easy_pause;
  return f != nullptr ? f(h, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
  auto f = Curl().curl_multi_init;
  return f != nullptr ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  auto f = Curl().curl_multi_cleanup;
  return f != nullptr ? f(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  auto f = Curl().curl_multi_add_handle;
  return f != nullptr ? f(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  auto f = Curl().curl_multi_remove_handle;
  return f != nullptr ? f(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  auto f = Curl().curl_multi_perform;
  // On the failure path running is not written, so the returned code has to be checked before the
  // count is used.
  return f != nullptr ? f(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs,
                          int* ret) {
  auto f = Curl().curl_multi_poll;
  // Without the library this returns immediately instead of waiting for timeoutMs; a loop that
  // ignored the code would spin.
  return f != nullptr ? f(m, extra, n, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  auto f = Curl().curl_multi_wakeup;
  return f != nullptr ? f(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
  auto f = Curl().curl_multi_info_read;
  // Null is also what curl returns when no message is left, so a draining loop simply ends. The
  // queued count is not written in that case.
  return f != nullptr ? f(m, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = Curl().curl_multi_strerror;
  return f != nullptr ? f(code) : lumect::base::kNotLoaded;
}

CURLSH* curl_share_init() {
  auto f = Curl().curl_share_init;
  return f != nullptr ? f() : nullptr;
}

// Sharing options take a lock data number (an int), the others a pointer.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  auto f = Curl().curl_share_setopt;
  if (f == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // These two must be read as int, the type a lock data enum value is passed as; the remaining
  // options carry callbacks or a user pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = f(sh, option, va_arg(ap, int));
  } else {
    rc = f(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  auto f = Curl().curl_share_cleanup;
  return f != nullptr ? f(sh) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto f = Curl().curl_slist_append;
  // Null is curl's own sign of a failed append. Callers should keep the old list pointer until
  // they have checked the result, or they lose the list.
  return f != nullptr ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = Curl().curl_slist_free_all) f(list);
}

void curl_free(void* p) {
  if (auto f = Curl().curl_free) f(p);
}

CURLU* curl_url() {
  auto f = Curl().curl_url;
  return f != nullptr ? f() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (auto f = Curl().curl_url_cleanup) f(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  auto f = Curl().curl_url_set;
  return f != nullptr ? f(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  auto f = Curl().curl_url_get;
  // On failure out is left untouched, so there is no string to pass to curl_free.
  return f != nullptr ? f(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  auto f = Curl().curl_url_strerror;
  return f != nullptr ? f(code) : lumect::base::kNotLoaded;
}

time_t curl_getdate(const char* text, const time_t* unused) {
  auto f = Curl().curl_getdate;
  // -1 is also what curl returns for text it cannot parse, so callers see an unreadable date.
  return f != nullptr ? f(text, unused) : -1;
}

}  // extern "C"
