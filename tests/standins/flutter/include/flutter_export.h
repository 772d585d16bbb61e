#ifndef CORVANE_FLUTTER_WRAPPER_FLUTTER_EXPORT_H_
#define CORVANE_FLUTTER_WRAPPER_FLUTTER_EXPORT_H_

// Export/import marker of the embedding library's C API. The engine stand-in is built with
// FLUTTER_DESKTOP_LIBRARY; everything else imports from it.
#ifdef FLUTTER_DESKTOP_LIBRARY
#if defined(_WIN32)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define FLUTTER_EXPORT __declspec(dllimport)
#else
#define FLUTTER_EXPORT
#endif
#endif

#endif  // CORVANE_FLUTTER_WRAPPER_FLUTTER_EXPORT_H_
