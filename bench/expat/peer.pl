#!/usr/bin/perl
# Perl side of bench/expat: XML::Parser with the same three counting
# handlers over the same file (best of 3 runs); prints the seconds and the
# number of events.
use strict;
use warnings;
use Time::HiRes qw(time);
use XML::Parser;

my $count;
my $parser = XML::Parser->new(Handlers => {
    Start => sub { $count++ },
    End => sub { $count++ },
    Char => sub { $count++ },
});
my $best = 1e9;
for (1 .. 3) {
    $count = 0;
    my $t = time;
    $parser->parsefile($ARGV[0]);
    my $elapsed = time - $t;
    $best = $elapsed if $elapsed < $best;
}
print "$best $count\n";
