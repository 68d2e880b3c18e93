#pragma once
// Per-modality content constraint schemas: AudioConstraint, AudioUnit, ContentPolicy,
// ImageConstraint, ImageUnit, OnViolation, TextConstraint and TextUnit (target
// vr_content_policy).

#include "vorn_rizurodez/schema/content_policy/audio_constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/content_policy.hpp"
#include "vorn_rizurodez/schema/content_policy/image_constraint.hpp"
#include "vorn_rizurodez/schema/content_policy/text_constraint.hpp"
