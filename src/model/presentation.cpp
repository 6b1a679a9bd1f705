// The presentation settings templates see.
#include "model/presentation.hpp"

namespace model {
namespace {

Presentation& current() {
    static Presentation p;
    return p;
}

}  // namespace

const Presentation& CurrentPresentation() { return current(); }

void SetPresentation(const Presentation& p) { current() = p; }

}  // namespace model
