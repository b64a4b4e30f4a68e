#pragma once
// A company stored without all of its working folders.
#include "common/json_text.hpp"
#include "platform/error.hpp"

#include <string>
#include <utility>

namespace velk {

// save_company stored the company, but one of its working folders could not be made. The message
// names the folder and the reason; `company()` is the stored record, so a caller can go on with it
// (a further save updates this company rather than adding another).
class CompanyFoldersError : public OSError {
public:
    CompanyFoldersError(Record company, const std::string& message) : OSError(message), company_(std::move(company)) {}
    const Record& company() const { return company_; }

private:
    Record company_;
};

}  // namespace velk
