#!/usr/bin/perl
# Writes a small MaxMind-format database for the place tests:
#   write_mmdb.pl OUT CITY COUNTRY CODE
# places 81.2.69.0/24 (and 2a02:cf40::/29) in CITY, COUNTRY (ISO code
# CODE), region "Land", AS 64500 "Example Net".
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $city, $country, $cc) = @ARGV;
my %types = (
    city => 'map', country => 'map', names => 'map', en => 'utf8_string', iso_code => 'utf8_string',
    subdivisions => ['array', 'map'], autonomous_system_number => 'uint32',
    autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => 'Test-City', languages => ['en'],
    description => { en => 'login-alert test places' }, map_key_type_callback => sub { $types{ $_[0] } },
    remove_reserved_networks => 0,
);
my $record = {
    city => { names => { en => $city } }, country => { iso_code => $cc, names => { en => $country } },
    subdivisions => [ { names => { en => 'Land' } } ],
    autonomous_system_number => 64500, autonomous_system_organization => 'Example Net',
};
$tree->insert_network('81.2.69.0/24', $record);
$tree->insert_network('2a02:cf40::/29', $record);
open my $fh, '>:raw', $out or die "$out: $!";
$tree->write_tree($fh);
close $fh or die "$out: $!";
