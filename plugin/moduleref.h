// References to the plug-in's own module. A host may free the library from
// inside one of its functions that the plug-in calls (a nested message loop
// that closes the project, say) while plug-in code is still on the stack;
// a reference taken for the length of the pass keeps that code mapped.
#ifndef WENDAL_PLUGIN_MODULEREF_H
#define WENDAL_PLUGIN_MODULEREF_H

// One more reference to the module that holds this code, or null when none
// can be had (the code is linked into a program rather than a library).
void *wendal_module_hold();
// Gives back a reference from wendal_module_hold; null does nothing. Only
// safe while another reference is known to be held (the host's, during a
// call of the entry point or a tick of a timer it has not killed): giving
// back the last one unmaps the code that is running.
void wendal_module_release(void *ref);

#endif
