#pragma once

#include <string>

namespace Tellan {

// The qualified name of a function from the compiler's signature text
// (__PRETTY_FUNCTION__): "void Tellan::HelperApp::shutdown()" gives
// "Tellan::HelperApp::shutdown"; an anonymous namespace reads
// "`anonymous-namespace'", as on Windows. Reads only its argument: any
// thread may call.
std::string qualifiedFunctionName(const char* signature);

} // namespace Tellan
