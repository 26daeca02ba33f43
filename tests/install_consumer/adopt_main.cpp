// A program built against an installed ir_xfmr that runs the records of
// tiny_generated.h through the rule compiler's host side
// (xfc::transformer::adopt, libxfc): the terms parsed in the host's
// environment, evaluated, printed with their PIDs.
//
// Prints "add(s(0), s(s(0))) => s(s(s(0)))" and the number of rule
// applications; exits 1 if the result differs.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <xfc/xfc.h>

#include "tiny_generated.h"

namespace
{

int print_piece(const char* text, void* out)
{
    static_cast<std::string*>(out)->append(text);
    return 0;
}

} // namespace

int main()
{
    std::string result;
    uint64_t applications = 0;
    {
        xfc::host host;
        std::unique_ptr<xfc::transformer> rules = xfc::transformer::adopt(host, tiny_tables);
        const char input[] = "add(s(0), s(s(0)))";
        const kir_text text = {input, std::strlen(input)};
        term_node* term = kst_parse_term(host.environment(), &text, nullptr, 0);
        rules->evaluate(&term);
        kst_print_term(host.environment(), term, nullptr, 0, &print_piece, &result);
        kst_delete_term_recursively(host.ir(), term);
        applications = rules->rule_applications();
        std::printf("%s => %s\n", input, result.c_str());
    }
    std::printf("tiny: %llu rule applications\n", static_cast<unsigned long long>(applications));
    return result == "s(s(s(0)))" ? 0 : 1;
}
