#pragma once

namespace Quillmark::Platform {

// Raises the soft limit of open descriptors to the hard one, so that connections to the
// program's local endpoints cannot use up the few the soft limit grants before its own file
// work (a reader's saves) needs one. Failure leaves the limit as it was.
void RaiseDescriptorLimit();

} // namespace Quillmark::Platform
