// xfc_emitted_forms.h - every rule file of the project with the tables of its
// form emitted by `xfc emit` (listed by tests/xfc/CMakeLists.txt).
#pragma once

#include <cstddef>

#include <xfc/generated.h>

struct emitted_form {
    const char* rules; // the rule file
    const xfc_generated_tables* tables;
};

extern const emitted_form emitted_forms[];
extern const size_t emitted_form_count;
