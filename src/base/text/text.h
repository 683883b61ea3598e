#pragma once
// base::text: all Unicode work of the system, over ICU. Strings are UTF-8.

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/collation.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/regex.h"
#include "base/text/spell_out.h"
#include "base/text/text_error.h"
#include "base/text/utf8.h"
