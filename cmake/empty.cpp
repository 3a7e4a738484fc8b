// SPDX-License-Identifier: LGPL-2.1-or-later
// Keeps an object library valid while its folders hold no sources yet.
