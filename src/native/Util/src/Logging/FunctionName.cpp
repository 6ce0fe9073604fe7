#include "Logging/FunctionName.h"

namespace Tellan {

namespace {

bool endsWith(const std::string& text, const char* tail)
{
    const std::size_t length = std::char_traits<char>::length(tail);
    return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// "T f() [with T = int]": GCC's note on the template arguments.
void dropTemplateNote(std::string& text)
{
    const std::size_t with = text.find(" [with ");
    if (with != std::string::npos)
        text.erase(with);
}

// GCC's and Clang's words for it, as MSVC writes it.
void nameAnonymousNamespaces(std::string& text)
{
    for (const std::string anonymous : {"{anonymous}", "(anonymous namespace)"}) {
        std::size_t at;
        while ((at = text.find(anonymous)) != std::string::npos)
            text.replace(at, anonymous.size(), "`anonymous-namespace'");
    }
}

// Every parenthesised list (the parameters, a lambda's among them) dropped,
// but the "()" of operator() kept.
std::string withoutParameterLists(const std::string& text)
{
    std::string bare;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '(') {
            bare.push_back(text[i]);
            continue;
        }
        if (endsWith(bare, "operator") && i + 1 < text.size() && text[i + 1] == ')') {
            bare += "()";
            ++i;
            continue;
        }
        // Skip to the matching ")".
        for (int depth = 0; i < text.size(); ++i) {
            if (text[i] == '(')
                ++depth;
            else if (text[i] == ')' && --depth == 0)
                break;
        }
    }
    return bare;
}

bool isQualifier(const std::string& word)
{
    return word == "const" || word == "volatile" || word == "noexcept" || word == "&" || word == "&&";
}

// The last space-separated word outside template brackets that is not a
// qualifier: what stands before it is the return type.
std::string lastNameWord(const std::string& text)
{
    std::string name;
    std::string word;
    int angle = 0;
    const auto endWord = [&]() {
        if (!word.empty() && !isQualifier(word))
            name = word;
        word.clear();
    };
    for (const char c : text) {
        if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        if (c == ' ' && angle == 0)
            endWord();
        else
            word.push_back(c);
    }
    endWord();
    return name;
}

} // namespace

std::string qualifiedFunctionName(const char* signature)
{
    std::string text(signature ? signature : "");
    dropTemplateNote(text);
    nameAnonymousNamespaces(text);
    return lastNameWord(withoutParameterLists(text));
}

} // namespace Tellan
