// firebird_plugin declared without extern "C": exported under its C++ name
// alone, which the engine never looks up.
#include <firebird/Interface.h>

FB_DLL_EXPORT void firebird_plugin(Firebird::IMaster*) {}
