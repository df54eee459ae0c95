// A stand-in for the renderer's host plug-in as far as the library looks it
// up at run time: the two functions it binds by decorated name, and a setter
// through which a test chooses what they answer.
namespace KUtils {
class ProgressCallback;
class KeltoRenderGlobalContext2;

namespace {
ProgressCallback* g_callback = nullptr;
KeltoRenderGlobalContext2* g_context = nullptr;
}  // namespace

__attribute__((visibility("default"))) ProgressCallback* getKeltoProgressCallback() { return g_callback; }
__attribute__((visibility("default"))) KeltoRenderGlobalContext2* getRenderGlobalContext2() { return g_context; }

}  // namespace KUtils

extern "C" __attribute__((visibility("default"))) void fakeKrenderSet(KUtils::ProgressCallback* callback,
                                                                      KUtils::KeltoRenderGlobalContext2* context) {
    KUtils::g_callback = callback;
    KUtils::g_context = context;
}
