#pragma once

#include <QString>

namespace Tellan {

// The qualified name of a function from the compiler's signature text
// (__PRETTY_FUNCTION__): "void Tellan::HelperApp::shutdown()" gives
// "Tellan::HelperApp::shutdown"; an anonymous namespace reads
// "`anonymous-namespace'", as on Windows.
QString qualifiedFunctionName(const char* signature);

} // namespace Tellan
