# tclsh side of the Tcl bridge benchmark: the same set loop in Tcl itself,
# best of three, in seconds.
set calls [lindex $argv 0]
proc run {calls} {
    for {set i 0} {$i < $calls} {incr i} {set ::x $i}
}
set best 1e30
for {set r 0} {$r < 3} {incr r} {
    set t [clock microseconds]
    run $calls
    set took [expr {([clock microseconds] - $t) / 1e6}]
    if {$took < $best} {set best $took}
}
puts [format %.6f $best]
