#include "league.h"

namespace vek::league {

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::inserted:
            return "inserted";
        case Verdict::updated:
            return "updated";
        case Verdict::duplicate_file:
            return "duplicate_file";
        case Verdict::duplicate_game:
            return "duplicate_game";
    }
    return "inserted";
}

}  // namespace vek::league
