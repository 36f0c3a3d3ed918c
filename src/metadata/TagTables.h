// The static rows of every tag table.
#pragma once

#include "metadata/TagLib.h"

// Rows of a table, ended by a row with a null field name; null for an unknown id.
const TagRow *tagTableRows(int tableId);
