#include "gui/workspace/transformpreview.h"

// Skeleton: filled by the transform dialog work.
TransformPreviewFactory MakeTransformPreviewFactory(DisasmApp*)
{
    return {};
}
