#pragma once
// Rewrites the server paths of listed or journalled items into the form the
// application works with: relative to a server root, "\" separated (or "/"
// with forcePosix). A pure function on caller-owned data; any thread.

#include "qova/QOVAFileObj.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

// `base` is the UTF-16 form of a server root ("/r/dromel.store/" and
// "r\dromel.store" are the same base). For each item whose ParentPath contains
// the base as whole path components, ParentPath becomes the rest after the
// base, beginning with a separator ("\" for an item directly in the root), and
// BasePath the prepared base; a DestParentPath that begins with the base is
// cut the same way. Items outside the base are removed, except error entries
// and items with neither ParentPath nor Name, which stay unchanged. Order is
// kept.
void FixUpPaths(const QOVAWString& base, QOVAFileObjList& items, bool forcePosix);

}  // namespace TavroQOVA
