#include "runtime/MainForm.h"

#include "shared/SoundPlayer.h"

namespace Quillmark::Runtime {

TMainForm::TMainForm(TMainFormContext context)
    : FLastSound(std::make_unique<Shared::TMemoryStream>()), FContext(std::move(context)) {}

TMainForm::~TMainForm() {
    // The player reads FLastSound while it plays: stop it before the bytes go.
    if (FContext.SoundPlayer != nullptr) {
        FContext.SoundPlayer->Stop();
    }
    FLastSound.reset();
}

} // namespace Quillmark::Runtime
