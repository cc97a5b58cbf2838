/*
 * Sorts a field by its type tag and looks at the element field and count for arrays alone.
 */
#include "gui/toolkit/fieldparts.h"

#include "engine/core/structure.h"

bool ShowsPartsAsOneValue(const zefra::Field* field)
{
    if (!field)
        return false;
    if (field->GetType() == zefra::FIELD_BITS)
        return true;
    if (field->GetType() != zefra::FIELD_ARRAY)
        return false;
    const auto* array = dynamic_cast<const zefra::ArrayField*>(field);
    // An array whose element field cannot be had counts as one value. An array of 32 structures is
    // still listed, one of 33 is not.
    return !array || !array->GetElementField() || array->GetElementField()->GetType() != zefra::FIELD_STRUCTURE ||
           array->GetElementCount() > MaxListedArrayElements;
}
