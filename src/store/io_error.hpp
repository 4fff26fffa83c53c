// The system-error text lives with the records, whose meta.json writer needs
// it too; the store keeps its own name for it.
#pragma once

#include "records/io_error.hpp"

namespace palvorin::store {

using records::os_error_text;
using records::write_whole;

}  // namespace palvorin::store
