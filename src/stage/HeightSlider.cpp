#include "stage/HeightSlider.h"

#include <algorithm>
#include <cmath>

namespace loopstage::stage {

namespace {
int stepsOf(float height) {
    return static_cast<int>(std::lround(height / HeightSlider::kUnitsPerStep));
}
}  // namespace

HeightSlider::HeightSlider(QWidget* parent) : QSlider(Qt::Vertical, parent) {
    setRange(stepsOf(kMinimumHeight), stepsOf(kMaximumHeight));
    setSingleStep(5);
    setPageStep(50);
    setValue(stepsOf(kStartHeight));
    value_.store(static_cast<float>(value()) * kUnitsPerStep, std::memory_order_relaxed);
}

void HeightSlider::setFloatValue(float height) {
    // The handle moves in steps; the height itself stays as given (a show's 0.333 is kept, so
    // it reads back unchanged), within the slider's range.
    const float exact = std::clamp(height, kMinimumHeight, kMaximumHeight);
    settingExact_ = exact;
    setValue(stepsOf(exact));
    settingExact_.reset();
    value_.store(exact, std::memory_order_relaxed);
}

void HeightSlider::sliderChange(SliderChange change) {
    if (change == SliderValueChange) {
        value_.store(settingExact_.value_or(static_cast<float>(value()) * kUnitsPerStep),
                     std::memory_order_relaxed);
    }
    QSlider::sliderChange(change);
}

}  // namespace loopstage::stage
