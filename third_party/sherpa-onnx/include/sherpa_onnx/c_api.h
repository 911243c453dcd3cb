/* The part of sherpa-onnx's C interface (libsherpa-onnx-c-api.so) that Murmel
 * calls, declared against the release pinned in third_party/versions.cmake
 * (MU_SHERPA_ONNX_VERSION, 2.0.3).
 *
 * The library reads whole structs through the pointers it is given, so every
 * struct added here must match that release field for field, in order, with
 * nothing left off the end; callers zero-initialise every config. Check a new
 * layout against the shipped library (a recogniser with debug = 1 prints the
 * configuration it read), not only against a copy of the upstream header.
 */
#ifndef MU_THIRD_PARTY_SHERPA_ONNX_C_API_H_
#define MU_THIRD_PARTY_SHERPA_ONNX_C_API_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The release of the loaded library, such as "2.0.3". Static text: never freed. */
const char *SherpaOnnxGetVersionStr(void);

/* The short git hash of the sources the library was built from. Static text. */
const char *SherpaOnnxGetGitSha1(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MU_THIRD_PARTY_SHERPA_ONNX_C_API_H_ */
