/*
 * Checks that qualifiedFunctionName cuts a compiler's function-signature text down to the
 * qualified name. The return type, parameters, qualifiers and template notes are dropped. Both
 * spellings of the anonymous namespace become `anonymous-namespace', and lambdas, operator() and
 * destructors keep their names.
 */
#include "Logging/FunctionName.h"

#include <gtest/gtest.h>

#include <utility>

TEST(FunctionName, QualifiedNameFromTheSignatureText)
{
    // The `anonymous-namespace' form is the one the pruning tests expect in their log lines.
    const std::pair<const char*, const char*> cases[] = {
        {"void Tellan::HelperApp::shutdown()", "Tellan::HelperApp::shutdown"},
        {"virtual void Tellan::HelperLogger::write(const string&)", "Tellan::HelperLogger::write"},
        {"bool {anonymous}::deleteFile(const QString&)", "`anonymous-namespace'::deleteFile"},
        {"void Tellan::(anonymous namespace)::build(int)", "Tellan::`anonymous-namespace'::build"},
        {"Tellan::X::f(int)::<lambda()>", "Tellan::X::f::<lambda>"},
        {"T Tellan::g() [with T = int]", "Tellan::g"},
        {"std::map<int, std::basic_string<char> > Tellan::m(int) const", "Tellan::m"},
        {"void Tellan::h(void (*)(int)) volatile &&", "Tellan::h"},
        {"bool Tellan::C::operator()(int)", "Tellan::C::operator()"},
        {"Tellan::OpsFileUpload::~OpsFileUpload()", "Tellan::OpsFileUpload::~OpsFileUpload"},
        {"main", "main"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tellan::qualifiedFunctionName(c.first), c.second) << (c.first ? c.first : "(null)");
}
