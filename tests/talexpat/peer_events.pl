#!/usr/bin/perl
# The event-stream peer of test_peer.tv: parses each document named in a
# manifest with XML::Parser (over the same expat) and prints one line per
# event in the format test_peer.tv writes for talexpat.
#   perl peer_events.pl <dir> <manifest>
# Manifest lines: "<name> <options>", options a comma list of ns (namespace
# processing), specified (specified attributes only), or "-".
use strict;
use warnings;
use XML::Parser;

my ($dir, $manifest) = @ARGV;
binmode STDOUT, ':utf8';

sub esc {
    my ($s) = @_;
    return '-' unless defined $s;
    $s =~ s/\\/\\\\/g;
    $s =~ s/\n/\\n/g;
    $s =~ s/\t/\\t/g;
    $s =~ s/\r/\\r/g;
    $s =~ s/ /\\s/g;
    return $s eq '' ? '""' : $s;
}

sub read_file {
    my ($path) = @_;
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

my @types = qw(- EMPTY ANY MIXED NAME CHOICE SEQ);

sub model {
    my ($m) = @_;
    my $type = $m->isempty ? 'EMPTY' : $m->isany ? 'ANY' : $m->ismixed ? 'MIXED' : $m->isname ? 'NAME'
             : $m->ischoice ? 'CHOICE' : 'SEQ';
    my $quant = defined $m->quant ? $m->quant : '';
    my $name = $m->isname ? $m->name : '';
    my @children = $m->children ? map { model($_) } $m->children : ();
    return "$type$quant" . ($name ne '' ? ":$name" : '') . '(' . join(',', @children) . ')';
}

open(my $list, '<', $manifest) or die "cannot read $manifest";
while (my $entry = <$list>) {
    chomp $entry;
    my ($name, $options) = split ' ', $entry;
    my %opt = map { $_ => 1 } split /,/, $options;
    my $doc = read_file("$dir/$name.xml");
    print "== $name\n";
    my $out = sub {
        my ($p, @fields) = @_;
        print join(' ', $p->current_line . ':' . $p->current_column . ':' . $p->current_byte, @fields), "\n";
    };
    my $qname = sub {
        my ($p, $n) = @_;
        my $uri = $opt{ns} ? $p->namespace($n) : undef;
        return defined $uri ? "{$uri}$n" : $n;
    };
    my $parser = XML::Parser->new(
        Namespaces => $opt{ns} ? 1 : 0,
        Handlers => {
            Start => sub {
                my ($p, $el, @attrs) = @_;
                my $count = $opt{specified} ? $p->specified_attr : scalar @attrs;
                my @pairs;
                for (my $i = 0; $i < $count; $i += 2) {
                    push @pairs, $qname->($p, $attrs[$i]) . '=' . esc($attrs[$i + 1]);
                }
                my @fields = ('start', $qname->($p, $el), '[' . join(',', @pairs) . ']');
                if ($opt{ns}) {
                    my @new = sort map { $_ eq '#default' ? '' : $_ } $p->new_ns_prefixes;
                    push @fields, 'ns=' . join(',', @new);
                }
                push @fields, 'ctx=' . unpack('H*', $p->original_string);
                $out->($p, @fields);
            },
            End => sub { my ($p, $el) = @_; $out->($p, 'end', $qname->($p, $el)) },
            Char => sub { my ($p, $s) = @_; $out->($p, 'char', esc($s)) },
            Proc => sub { my ($p, $t, $d) = @_; $out->($p, 'pi', esc($t), esc($d)) },
            Comment => sub { my ($p, $s) = @_; $out->($p, 'comment', esc($s)) },
            CdataStart => sub { $out->($_[0], 'cdata_start') },
            CdataEnd => sub { $out->($_[0], 'cdata_end') },
            XMLDecl => sub {
                my ($p, $v, $e, $s) = @_;
                $out->($p, 'xmldecl', esc($v), esc($e), defined $s ? ($s ? 1 : 0) : -1);
            },
            Doctype => sub {
                my ($p, $n, $sys, $pub, $internal) = @_;
                $out->($p, 'doctype', esc($n), esc($sys), esc($pub), $internal ? 1 : 0);
            },
            DoctypeFin => sub { $out->($_[0], 'doctype_end') },
            Entity => sub {
                my ($p, $n, $val, $sys, $pub, $ndata, $param) = @_;
                $out->($p, 'entity', esc($n), esc($val), esc($sys), esc($pub), esc($ndata), $param ? 1 : 0);
            },
            Element => sub { my ($p, $n, $m) = @_; $out->($p, 'element', esc($n), model($m)) },
            Attlist => sub {
                my ($p, $el, $att, $type, $default, $fixed) = @_;
                $out->($p, 'attlist', esc($el), esc($att), esc($type), esc($default), $fixed ? 1 : 0);
            },
            Notation => sub {
                my ($p, $n, $base, $sys, $pub) = @_;
                $out->($p, 'notation', esc($n), esc($base), esc($sys), esc($pub));
            },
            ExternEnt => sub {
                my ($p, $base, $sys, $pub) = @_;
                $out->($p, 'extent', esc($base), esc($sys), esc($pub));
                return read_file("$dir/$sys");
            },
            ExternEntFin => sub { },
        });
    eval { $parser->parse($doc) };
    if ($@) {
        my ($message, $line, $column) = $@ =~ /^\s*(.*?) at line (\d+), column (\d+), byte \d+/s;
        $message = $@ unless defined $message;
        print "result error ", esc($message), " ", $line // '-', " ", $column // '-', "\n";
    } else {
        print "result ok\n";
    }
}
