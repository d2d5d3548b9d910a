// Native peer of the Tcl bridge benchmark: the same work as bench.tv made
// with Tcl's own interface from C++ (Tcl_EvalObjv of set x i, a list of
// ints built and read back element by element, and a Tcl loop calling a
// C++ command procedure). Prints the best of three times in seconds:
// "<calls> <list to Tcl> <list from Tcl> <callbacks>".
#include <tcl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double best(const std::function<void()> &work) {
    double best_time = 1e30;
    for (int run = 0; run < 3; run++) {
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best_time = took.count() < best_time ? took.count() : best_time;
    }
    return best_time;
}

int echo_command(void *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_WideInt value = 0;
    if (objc != 2 || Tcl_GetWideIntFromObj(interp, objv[1], &value) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(value));
    return TCL_OK;
}

}  // namespace

int main(int argc, char **argv) {
    long calls = argc > 1 ? atol(argv[1]) : 1000000;
    long items = argc > 2 ? atol(argv[2]) : 100000;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) {
        fprintf(stderr, "Tcl_Init: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    double t_calls = best([&] {
        for (long i = 0; i < calls; i++) {
            // New values for every word, as a program handing Tcl its texts does
            // (and as the bridge does for each argument of call).
            Tcl_Obj *objv[3] = {Tcl_NewStringObj("set", 3), Tcl_NewStringObj("x", 1), Tcl_NewLongObj(i)};
            for (Tcl_Obj *o : objv) {
                Tcl_IncrRefCount(o);
            }
            Tcl_EvalObjv(interp, 3, objv, TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL);
            for (Tcl_Obj *o : objv) {
                Tcl_DecrRefCount(o);
            }
        }
    });
    std::vector<long> values(items);
    for (long i = 0; i < items; i++) {
        values[i] = i;
    }
    double t_to = best([&] {
        std::vector<Tcl_Obj *> objs(items);
        for (long i = 0; i < items; i++) {
            objs[i] = Tcl_NewLongObj(values[i]);
        }
        Tcl_SetVar2Ex(interp, "v", nullptr, Tcl_NewListObj((int)items, objs.data()), TCL_LEAVE_ERR_MSG);
    });
    std::vector<long> back;
    double t_from = best([&] {
        Tcl_Obj *list = Tcl_GetVar2Ex(interp, "v", nullptr, TCL_LEAVE_ERR_MSG);
        int n;
        Tcl_Obj **elements;
        Tcl_ListObjGetElements(interp, list, &n, &elements);
        back.assign(n, 0);
        for (int i = 0; i < n; i++) {
            Tcl_WideInt w;
            Tcl_GetWideIntFromObj(interp, elements[i], &w);
            back[i] = (long)w;
        }
    });
    if ((long)back.size() != items) {
        fprintf(stderr, "list read back with %zu items\n", back.size());
        return 1;
    }
    Tcl_CreateObjCommand(interp, "cb", echo_command, nullptr, nullptr);
    char script[128];
    snprintf(script, sizeof script, "for {set i 0} {$i < %ld} {incr i} {cb $i}", items);
    Tcl_Obj *loop = Tcl_NewStringObj(script, -1);
    Tcl_IncrRefCount(loop);
    double t_callbacks = best([&] { Tcl_EvalObjEx(interp, loop, TCL_EVAL_GLOBAL); });
    printf("%.6f %.6f %.6f %.6f\n", t_calls, t_to, t_from, t_callbacks);
    Tcl_DecrRefCount(loop);
    Tcl_DeleteInterp(interp);
    return 0;
}
