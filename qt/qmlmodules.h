#pragma once

// The QML modules Tavrel.Backend and Tavrel.App live in shared libraries that
// register themselves when they are loaded. Nothing else calls into the
// interface's library, so the linker would drop it (and the engine would then
// report the module as not installed); naming each registration function from
// the program keeps both libraries among its dependencies.

void qml_register_types_Tavrel_Backend();
void qml_register_types_Tavrel_App();

inline void keepQmlModulesLinked()
{
    static void (*volatile const modules[])() = {&qml_register_types_Tavrel_Backend, &qml_register_types_Tavrel_App};
    (void)modules;
}
