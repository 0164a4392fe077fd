// The template dictionary of ctemplate, whose headers use strlen without
// including <cstring>.
#pragma once

#include <cstring>

#include <ctemplate/template_dictionary.h>  // IWYU pragma: export
